/*
 * Checks how a trainer's mode ranges are worked out from what could be read of it, and how a
 * command value is then brought into such a range. The FTMS and FE-C tables pair the data read
 * with the expected range per mode and with the source: the device, or defaults when an answer
 * that was needed is missing. The clamp table uses ranges of the same form, with values in the
 * units that are sent. No device or event loop takes part.
 */
#include "ble/drivers/trainer_capabilities.h"

#include <gtest/gtest.h>

using namespace tavrin::ble;
using namespace tavrin::ble::drivers;

namespace {

// A default ModeRange stands for a mode that is not supported.
const ModeRange none{};

// One missing range of a supported mode is enough to make the source `defaults`, while the ranges
// that were read are kept. A range missing for an unsupported mode does not matter, as the
// power-only row shows. Resistance is expressed in tenths, so 0 to 10.0 becomes 0 to 100, and 0 to
// 100.0 would be 1000 but stops at 255. Power 500 to 100 is inverted and counts as not read.
TEST(FtmsCapabilities, ComeFromTheFeatureAndTheRangesWithTheFieldLimitsForWhatIsMissing) {
  const codec::ftms::Features all_targets{0x4086, 0xA00E};  // inclination, resistance, power, simulation
  struct Case {
    const char* name;
    FtmsReads reads;
    CapabilitySource source;
    ModeRange erg, resistance, slope;
  } const cases[] = {
      {"every read answered (the simulated trainer)",
       {all_targets, codec::ftms::PowerRange{0, 2000, 1}, codec::ftms::ResistanceRange{0.0, 100.0, 0.1},
        codec::ftms::InclinationRange{-20.0, 20.0, 0.1}},
       CapabilitySource::device,
       {true, 0.0, 2000.0, 1.0},
       // tenths of a level, as the control point takes them, up to its 255
       {true, 0.0, 255.0, 1.0},
       {true, -20.0, 20.0, 0.1}},
      {"Tacx Flux: no inclination range, so the slope keeps the field's limits",
       {codec::ftms::Features{0x4082, 0xA00C}, codec::ftms::PowerRange{0, 800, 1}, codec::ftms::ResistanceRange{0.0, 100.0, 0.1}, {}},
       CapabilitySource::defaults,
       {true, 0.0, 800.0, 1.0},
       {true, 0.0, 255.0, 1.0},
       {true, -327.68, 327.67, 0.01}},
      {"Zwift Hub's resistance range 0 to 10.0",
       {codec::ftms::Features{0x4487, 0xE00C}, codec::ftms::PowerRange{0, 1000, 1}, codec::ftms::ResistanceRange{0.0, 10.0, 0.1},
        codec::ftms::InclinationRange{-10.0, 15.0, 0.5}},
       CapabilitySource::device,
       {true, 0.0, 1000.0, 1.0},
       {true, 0.0, 100.0, 1.0},
       {true, -10.0, 15.0, 0.5}},
      {"a trainer that sets power targets only",
       {codec::ftms::Features{0x4000, 0x0008}, codec::ftms::PowerRange{25, 1500, 5}, {}, {}},
       CapabilitySource::device,
       {true, 25.0, 1500.0, 5.0},
       none,
       none},
      {"nothing could be read: every mode, the control point's limits", {}, CapabilitySource::defaults,
       {true, -32768.0, 32767.0, 1.0}, {true, 0.0, 255.0, 1.0}, {true, -327.68, 327.67, 0.01}},
      {"an inverted range is no answer", {codec::ftms::Features{0, 0x0008}, codec::ftms::PowerRange{500, 100, 1}, {}, {}},
       CapabilitySource::defaults, {true, -32768.0, 32767.0, 1.0}, none, none},
  };
  for (const auto& c : cases) {
    const auto got = ftms_capabilities(c.reads);
    EXPECT_EQ(got.protocol, TrainerProtocol::ftms) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
    EXPECT_EQ(got.erg, c.erg) << c.name;
    EXPECT_EQ(got.resistance, c.resistance) << c.name;
    EXPECT_EQ(got.slope, c.slope) << c.name;
  }
}

TEST(FecCapabilities, ComeFromPage54OrAreThePagesLimits) {
  // The page says which modes exist but does not narrow these limits: the 1000 in the first row
  // leaves resistance at 0 to 100. The three flags stand for resistance, power and simulation, in
  // that order. Without a page every mode is taken as supported.
  const ModeRange power{true, 0.0, 4000.0, 1.0}, resistance{true, 0.0, 100.0, 1.0}, slope{true, -200.0, 200.0, 0.01};
  struct Case {
    std::optional<codec::fec::Capabilities> page;
    CapabilitySource source;
    ModeRange erg, resistance, slope;
  } const cases[] = {
      {codec::fec::Capabilities{1000, true, true, true}, CapabilitySource::device, power, resistance, slope},
      {codec::fec::Capabilities{std::nullopt, false, true, false}, CapabilitySource::device, power, none, none},
      {std::nullopt, CapabilitySource::defaults, power, resistance, slope},
  };
  for (const auto& c : cases) {
    const auto got = fec_capabilities(c.page);
    EXPECT_EQ(got.protocol, TrainerProtocol::fec);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.erg, c.erg);
    EXPECT_EQ(got.resistance, c.resistance);
    EXPECT_EQ(got.slope, c.slope);
  }
  const auto meter = power_meter_capabilities();
  EXPECT_FALSE(meter.erg.supported || meter.resistance.supported || meter.slope.supported);
}

TEST(ClampTo, BringsTheValueSentIntoTheRange) {
  // The range is in whole units and the value in units times scale: at scale 100, 2500 means
  // 25.00, which is over 20.0 and becomes 2000. The ends themselves pass unclamped. A value is not
  // rounded to the increment, so 435 stays 435 with a step of 0.1, and an unsupported range
  // changes nothing.
  const ModeRange erg{true, 0.0, 2000.0, 1.0}, slope{true, -20.0, 20.0, 0.1}, grade_field{true, -327.68, 327.67, 0.01};
  struct Case {
    const ModeRange& range;
    std::int64_t units;
    double scale;
    Clamped expected;
  } const cases[] = {
      {erg, 2500, 1, {2000, true}},     {erg, -5, 1, {0, true}},          {erg, 150, 1, {150, false}},
      {erg, 2000, 1, {2000, false}},    {slope, 2500, 100, {2000, true}}, {slope, -2001, 100, {-2000, true}},
      {slope, 435, 100, {435, false}},  {grade_field, -32768, 100, {-32768, false}},
      {grade_field, 32768, 100, {32767, true}}, {none, 99999, 1, {99999, false}},
  };
  for (const auto& c : cases) {
    const auto got = clamp_to(c.range, c.units, c.scale);
    EXPECT_EQ(got.units, c.expected.units) << c.units;
    EXPECT_EQ(got.clamped, c.expected.clamped) << c.units;
  }
}

}  // namespace

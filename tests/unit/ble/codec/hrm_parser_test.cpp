/*
 * Checks the parser that turns one heart rate measurement into a record. It keeps no state between
 * values, so one table of byte strings and expected fields covers what it accepts, including
 * values that end early, and a second short table covers what it refuses and the reason it gives.
 */
#include "ble/codec/hrm_parser.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

using namespace tavrin;
using tavrin::testing::hex_bytes;

namespace {

struct HrmCase {
  const char* name;
  const char* hex;
  std::int64_t heart_rate;
  bool contact;
  std::optional<std::int64_t> energy;
  // An absent list means that the flags announced no intervals; an empty one means that they did
  // but none were sent.
  std::optional<std::vector<std::int64_t>> rr;
};

class HeartRateMeasurementParsing : public ::testing::TestWithParam<HrmCase> {};

TEST_P(HeartRateMeasurementParsing, GivesTheRecordOfTheValue) {
  const auto& c = GetParam();
  const auto decoded = ble::codec::parse_heart_rate_measurement(hex_bytes(c.hex), 1700000000123);
  ASSERT_TRUE(decoded) << decoded.reason();
  const auto& record = *decoded;
  EXPECT_EQ(record.ts, 1700000000123);
  EXPECT_EQ(record.heartRate, c.heart_rate);
  EXPECT_EQ(record.contactDetected, c.contact);
  EXPECT_EQ(record.energyExpended, c.energy);
  EXPECT_EQ(record.rrIntervals, c.rr);
  // The parser leaves this field unset, even when the value was cut short.
  EXPECT_EQ(record.raw, std::nullopt);
}

using RR = std::vector<std::int64_t>;

// Flag bit 0 selects a 16-bit rate, bit 1 is contact, bit 3 announces energy and bit 4 the
// intervals that fill the rest. Bit 2 alone does not count as contact. A field that ends early is
// read from the bytes that came: energy F4 is 244, an odd last interval byte 7F is 127, and a
// 16-bit rate with no bytes is 0. Intervals stay in the sensor's unit of 1/1024 s, so 00 04 is
// 1024, one second.
INSTANTIATE_TEST_SUITE_P(
    Values, HeartRateMeasurementParsing,
    ::testing::Values(
        HrmCase{"EightBitRate", "00 48", 72, false, std::nullopt, std::nullopt},
        HrmCase{"SixteenBitRate", "01 2C 01", 300, false, std::nullopt, std::nullopt},
        HrmCase{"ContactAndTwoIntervals", "16 3C 00 04 00 04", 60, true, std::nullopt, RR{1024, 1024}},
        HrmCase{"EnergyWithoutIntervals", "08 50 F4 01", 80, false, 500, std::nullopt},
        HrmCase{"ContactIsBitOneAlone", "02 50", 80, true, std::nullopt, std::nullopt},
        HrmCase{"ContactSupportedButNotDetected", "04 54", 84, false, std::nullopt, std::nullopt},
        HrmCase{"IntervalsFlaggedButNoneSent", "10 50", 80, false, std::nullopt, RR{}},
        HrmCase{"OddIntervalTailIsItsLoneByte", "10 3C 00 04 7F", 60, false, std::nullopt, RR{1024, 127}},
        HrmCase{"EnergyFlaggedButValueEnds", "08 50", 80, false, 0, std::nullopt},
        HrmCase{"EnergyCutToOneByte", "08 50 F4", 80, false, 0xF4, std::nullopt},
        HrmCase{"SixteenBitRateCutShort", "01 2C", 44, false, std::nullopt, std::nullopt},
        HrmCase{"SixteenBitRateWhollyMissing", "01", 0, false, std::nullopt, std::nullopt},
        HrmCase{"IntervalsAfterSixteenBitRateAndEnergy", "19 2C 01 D0 07 72 03", 300, false, 2000, RR{882}},
        // Straps in the field.
        HrmCase{"PolarH7TwoIntervals", "16 73 10 02 0D 02", 115, true, std::nullopt, RR{528, 525}},
        HrmCase{"PolarH7OneInterval", "16 59 A2 02", 89, true, std::nullopt, RR{674}},
        HrmCase{"EnergyAndInterval", "18 43 D0 07 72 03", 67, false, 2000, RR{882}},
        HrmCase{"StrapWithOddLengthFrame", "10 39 23 04 35", 57, false, std::nullopt, RR{1059, 53}},
        HrmCase{"ContactBitsWithoutIntervals", "06 43", 67, true, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing 8-bit rate is an error, unlike a missing 16-bit one, which the table above expects to
// read as 0. For 16 the other flags make no difference, as the rate is read before the intervals.
TEST(HeartRateMeasurementParsing, RejectsValuesWithoutFlagsOrEightBitRate) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"", "Heart rate measurement is empty"},
      {"00", "Heart rate measurement ends before its heart rate"},
      {"16", "Heart rate measurement ends before its heart rate"},
  };
  for (const auto& [hex, reason] : cases) {
    SCOPED_TRACE(hex);
    const auto decoded = ble::codec::parse_heart_rate_measurement(hex_bytes(hex), 0);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.reason(), reason);
  }
}

}  // namespace

/*
 * Checks how cycling speed and cadence measurements are parsed and turned into speed and cadence.
 * One table covers the parser, which only reads raw counters where the flags place them. Another
 * covers the decoder, which keeps earlier samples, so a step's expected result depends on the
 * steps before it. The last tests look at the raw counters in a record and at a changed wheel
 * size.
 */
#include "ble/codec/cscp_parser.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/decoded_sequence.h"
#include "support/hex.h"

using namespace tavrin;
using tavrin::testing::hex_bytes;

namespace {

using Sample = std::optional<std::pair<std::uint32_t, std::uint16_t>>;

// Keeps an absent block apart from one whose counters are zero: the first gives nullopt, the
// second a pair of zeros.
Sample sample_of(const std::optional<ble::codec::RevolutionSample>& s) {
  if (!s) return std::nullopt;
  return std::pair{s->revolutions, s->event};
}

struct FieldsCase {
  const char* name;
  const char* hex;
  Sample wheel;
  Sample crank;
};

class CscMeasurementFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(CscMeasurementFields, AreReadWhereTheFlagsPutThem) {
  const auto& c = GetParam();
  const auto m = ble::codec::parse_csc_measurement(hex_bytes(c.hex));
  ASSERT_TRUE(m) << m.reason();
  EXPECT_EQ(sample_of(m->wheel), c.wheel);
  EXPECT_EQ(sample_of(m->crank), c.crank);
}

// Flag bit 0 announces the wheel block, a 32-bit count and a 16-bit event time; bit 1 the crank
// block, with 16 bits for both. All are little-endian, so 00 04 is 1024. The crank block starts at
// byte 1 when alone and at byte 7 behind a wheel block. Bytes that are missing read as zero
// instead of failing the parse, so "01 64" gives 100 revolutions at time 0.
INSTANTIATE_TEST_SUITE_P(
    Values, CscMeasurementFields,
    ::testing::Values(
        FieldsCase{"WheelOnly", "01 64 00 00 00 00 04", std::pair{100u, 1024}, std::nullopt},
        FieldsCase{"CrankOnlyFromByteOne", "02 0A 00 00 03", std::nullopt, std::pair{10u, 768}},
        FieldsCase{"CrankAfterWheelFromByteSeven", "03 A4 00 00 00 18 4E 40 00 A7 4C", std::pair{164u, 19992},
                   std::pair{64u, 19623}},
        FieldsCase{"OtherFlagBitsIgnored", "FC 01 02 03", std::nullopt, std::nullopt},
        FieldsCase{"WheelCutShort", "01 64", std::pair{100u, 0}, std::nullopt},
        FieldsCase{"CrankCutShort", "03 64 00 00 00 00 04 0A", std::pair{100u, 1024}, std::pair{10u, 0}},
        FieldsCase{"FlagsAlone", "03", std::pair{0u, 0}, std::pair{0u, 0}},
        FieldsCase{"CrankCountersAtTheirTop", "02 FF FF 00 FE", std::nullopt, std::pair{65535u, 65024}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CscMeasurementFields, AnEmptyValueDoesNotParse) {
  const auto m = ble::codec::parse_csc_measurement({});
  EXPECT_FALSE(m);
  EXPECT_EQ(m.reason(), "CSC measurement is empty");
}

// One value of a sequence, with the speed and cadence its record must carry.
struct Step {
  const char* hex;
  std::optional<double> speed;
  std::optional<std::int64_t> cadence;
};

using SequenceCase = tavrin::testing::DecodedSequence<Step>;

class CscSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CscSequences, GiveSpeedAndCadenceFromTheCountersMovement) {
  tavrin::testing::expect_decoded_sequence<ble::codec::SpeedCadenceDecoder>(GetParam().steps);
}

// Says that the record must carry no value here, which is not the same as a speed or cadence of
// zero.
constexpr auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Values, CscSequences,
    ::testing::Values(
        SequenceCase{"OneSecondTwoRevolutions", {{"01 64 00 00 00 00 04", none, none},
                                                 {"01 66 00 00 00 00 08", 15.0912, none}}},
        SequenceCase{"BothWheelCountersWrap", {{"01 FF FF FF FF 00 FF", none, none},
                                               {"01 01 00 00 00 00 01", 30.1824, none}}},
        SequenceCase{"EightyRpm", {{"02 0A 00 00 00", none, none}, {"02 0B 00 00 03", none, 80}}},
        SequenceCase{"CadenceIsTruncated", {{"02 0A 00 00 00", none, none}, {"02 0B 00 BC 02", none, 87}}},
        SequenceCase{"CrankRevolutionsWrapAtSixteenBits", {{"02 FF FF 00 00", none, none},
                                                           {"02 00 00 00 04", none, 60}}},
        SequenceCase{"RepeatedWheelEventKeepsTheOlderSample", {{"01 64 00 00 00 00 04", none, none},
                                                               {"01 65 00 00 00 00 04", 0.0, none},
                                                               {"01 66 00 00 00 00 08", 15.0912, none}}},
        SequenceCase{"RepeatedCrankEventKeepsTheOlderSample", {{"02 0A 00 00 00", none, none},
                                                               {"02 0B 00 00 00", none, 0},
                                                               {"02 0C 00 00 04", none, 120}}},
        SequenceCase{"WheelAndCrankAreFollowedApart", {{"01 64 00 00 00 00 04", none, none},
                                                       {"02 0A 00 00 00", none, none},
                                                       {"01 66 00 00 00 00 08", 15.0912, none},
                                                       {"02 0B 00 00 03", none, 80}}},
        SequenceCase{"BothBlocksInOneValue", {{"03 64 00 00 00 00 04 0A 00 00 00", none, none},
                                              {"03 66 00 00 00 00 08 0B 00 00 03", 15.0912, 80}}},
        // A cadence sensor in the field.
        SequenceCase{"CapturedCrankSeries", {{"02 08 00 A5 2B", none, none},
                                             {"02 0A 00 32 38", none, 38},
                                             {"02 0C 00 B1 41", none, 50},
                                             {"02 0E 00 E7 4A", none, 52}}},
        // A combined sensor in the field, one that repeats its wheel time.
        SequenceCase{"CapturedCombinedSeries", {{"03 A4 00 00 00 18 4E 40 00 A7 4C", none, none},
                                                {"03 A7 00 00 00 A6 54 42 00 C7 54", 13.814113945172826, 59}}},
        SequenceCase{"CapturedRepeatedWheelTime", {{"03 42 4D 00 00 23 8A 3E 95 D5 B1", none, none},
                                                   {"03 42 4D 00 00 23 8A 40 95 60 BB", 0.0, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A first sample has nothing to be compared with, so speed and cadence stay absent while the
// counters and the caller's timestamp are still passed on.
TEST(CscRecords, CarryTheRawCountersEvenOnTheFirstSample) {
  ble::codec::SpeedCadenceDecoder decoder;
  const auto record = decoder.decode(hex_bytes("03 A4 00 00 00 18 4E 40 00 A7 4C"), 1700000000123).value();
  EXPECT_EQ(record.ts, 1700000000123);
  EXPECT_EQ(record.cumulativeWheelRevolutions, 164);
  EXPECT_EQ(record.lastWheelEvent, 19992);
  EXPECT_EQ(record.cumulativeCrankRevolutions, 64);
  EXPECT_EQ(record.lastCrankEvent, 19623);
  EXPECT_EQ(record.speed, std::nullopt);
  EXPECT_EQ(record.cadence, std::nullopt);
}

TEST(CscRecords, UseTheWheelCircumferenceGiven) {
  ble::codec::SpeedCadenceDecoder decoder;
  // Given in metres: two turns of 2.0 m in one second are 4 m/s, or 14.4 km/h.
  decoder.wheel_circumference = 2.0;
  decoder.decode(hex_bytes("01 64 00 00 00 00 04"), 0);
  // Both calls pass the same timestamp, which shows that the elapsed time comes from the sensor's
  // event counter and not from the clock of the receiver.
  EXPECT_NEAR(*decoder.decode(hex_bytes("01 66 00 00 00 00 08"), 0)->speed, 14.4, 1e-9);
}

}  // namespace

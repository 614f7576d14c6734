/*
 * Feeds hand-written cycling power values, given as hex strings, to the parsing function and to
 * the decoder that turns them into records. The single-value table checks where power and wheel
 * data are found for different flags and for values cut short. The sequence table checks speed,
 * which depends on the values before it, so the order of values within a case matters. The closing
 * test checks the other record fields.
 */
#include "ble/codec/power_meter_parser.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/decoded_sequence.h"
#include "support/hex.h"

using namespace tavrin;
using tavrin::testing::hex_bytes;

namespace {

using Wheel = std::optional<std::pair<std::uint32_t, std::uint16_t>>;

struct FieldsCase {
  const char* name;
  const char* hex;
  std::int16_t power;
  Wheel wheel;
};

class CyclingPowerFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(CyclingPowerFields, AreReadPastTheOptionalFieldsTheFlagsAnnounce) {
  const auto& c = GetParam();
  const auto m = ble::codec::parse_cycling_power_measurement(hex_bytes(c.hex));
  EXPECT_EQ(m.power, c.power);
  // This must be an ASSERT: once both sides agree on having wheel data, dereferencing c.wheel
  // below is valid.
  ASSERT_EQ(m.wheel.has_value(), c.wheel.has_value());
  if (m.wheel) {
    EXPECT_EQ(std::pair(m.wheel->revolutions, m.wheel->event), *c.wheel);
  }
}

// The bytes 01 to 06 read little-endian: 01 02 03 04 gives 0x04030201 revolutions and 05 06 gives
// event time 0x0605. As all six differ, an offset wrong by even one byte changes the result.
constexpr std::pair<std::uint32_t, std::uint16_t> PATTERN{0x04030201u, 0x0605};

// Flag 0x01 puts one byte before the wheel data and 0x04 puts two, so with 0x15 the wheel starts
// at byte 4 + 1 + 2 = 7. Bytes missing at the end count as zero: "00 00 C8" still gives 200 W, and
// a wheel field with only 01 02 gives 0x0201 revolutions at event 0.
INSTANTIATE_TEST_SUITE_P(
    Values, CyclingPowerFields,
    ::testing::Values(
        FieldsCase{"PowerOnly", "00 00 C8 00", 200, std::nullopt},
        FieldsCase{"NegativePower", "00 00 F6 FF", -10, std::nullopt},
        FieldsCase{"WheelFromByteFour", "10 00 64 00 01 02 03 04 05 06", 100, PATTERN},
        FieldsCase{"WheelAfterBalance", "11 00 64 00 AA 01 02 03 04 05 06", 100, PATTERN},
        FieldsCase{"WheelAfterTorque", "14 00 64 00 AA BB 01 02 03 04 05 06", 100, PATTERN},
        FieldsCase{"WheelAfterBalanceAndTorque", "15 00 64 00 AA BB CC 01 02 03 04 05 06", 100, PATTERN},
        FieldsCase{"QualifierBitsAddNoBytes", "1A 00 64 00 01 02 03 04 05 06", 100, PATTERN},
        FieldsCase{"CrankDataIsNotRead", "20 00 2D 00 02 00 B8 12", 45, std::nullopt},
        FieldsCase{"EmptyValue", "", 0, std::nullopt},
        FieldsCase{"PowerCutShort", "00 00 C8", 200, std::nullopt},
        FieldsCase{"WheelCutShort", "10 00 64 00 01 02", 100, std::pair{0x0201u, 0}},
        // Meters in the field.
        FieldsCase{"WheelAndCrank", "30 00 27 00 E9 04 00 00 B1 9A E2 01 63 FB", 39, std::pair{1257u, 39601}},
        FieldsCase{"WheelTorqueHub", "14 00 08 00 AA 00 05 00 00 00 27 3C", 8, std::pair{5u, 15399}},
        FieldsCase{"CrankTorque", "2C 00 8B 00 DD 66 06 0C B2 4A", 139, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One value of a sequence, with the speed its record must carry.
struct Step {
  const char* hex;
  std::optional<double> speed;
};

using SequenceCase = tavrin::testing::DecodedSequence<Step>;

class CyclingPowerSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CyclingPowerSequences, GiveSpeedFromTheWheelInHalfMillisecondTicks) {
  tavrin::testing::expect_decoded_sequence<ble::codec::PowerMeterDecoder>(GetParam().steps);
}

constexpr auto none = std::nullopt;

// Two turns in 0x0800 = 2048 ticks, one second, give 2 x 2.096 m x 3.6 = 15.0912 km/h. When both
// counters wrap, the differences are still 2 turns and 0x0200 ticks, a quarter of a second, hence
// 60.3648. A repeated event time reads 0.0 and does not replace the stored sample; if it did, the
// next value would show one turn, not two.
INSTANTIATE_TEST_SUITE_P(
    Values, CyclingPowerSequences,
    ::testing::Values(
        SequenceCase{"OneSecond", {{"10 00 00 00 64 00 00 00 00 00", none}, {"10 00 00 00 66 00 00 00 00 08", 15.0912}}},
        SequenceCase{"HalfASecond", {{"10 00 00 00 64 00 00 00 00 00", none}, {"10 00 00 00 66 00 00 00 00 04", 30.1824}}},
        SequenceCase{"BothCountersWrap", {{"10 00 00 00 FF FF FF FF 00 FF", none},
                                          {"10 00 00 00 01 00 00 00 00 01", 60.3648}}},
        SequenceCase{"RepeatedEventKeepsTheOlderSample", {{"10 00 00 00 64 00 00 00 00 00", none},
                                                          {"10 00 00 00 65 00 00 00 00 00", 0.0},
                                                          {"10 00 00 00 66 00 00 00 00 08", 15.0912}}},
        SequenceCase{"ValuesWithoutWheelLeaveTheSample", {{"10 00 00 00 64 00 00 00 00 00", none},
                                                          {"00 00 C8 00", none},
                                                          {"10 00 00 00 66 00 00 00 00 08", 15.0912}}},
        // A wheel-torque hub in the field.
        SequenceCase{"CapturedHubSeries", {{"14 00 27 00 A3 2F 4C 06 00 00 9D 6C", none},
                                           {"14 00 49 00 77 31 55 06 00 00 8F 7C", 34.07165585497306},
                                           {"14 00 4F 00 9E 34 5F 06 00 00 19 8D", 36.498320264525276}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CyclingPowerRecords, CarryPowerAndTheRawWheelValues) {
  ble::codec::PowerMeterDecoder decoder;
  const auto record = decoder.decode(hex_bytes("30 00 27 00 E9 04 00 00 B1 9A E2 01 63 FB"), 1700000000123).value();
  EXPECT_EQ(record.ts, 1700000000123);
  EXPECT_EQ(record.power, 39);
  EXPECT_EQ(record.cumulativeWheelRevolutions, 1257);
  EXPECT_EQ(record.lastWheelEvent, 39601);
  // This is the decoder's first value, so there is no earlier sample to take a speed from.
  EXPECT_EQ(record.speed, std::nullopt);
  EXPECT_EQ(record.raw, std::nullopt);

  // The same decoder is used again on purpose: wheel values from the record before must not be
  // carried into one that has none.
  const auto without_wheel = decoder.decode(hex_bytes("00 00 F6 FF"), 0).value();
  EXPECT_EQ(without_wheel.power, -10);
  EXPECT_EQ(without_wheel.cumulativeWheelRevolutions, std::nullopt);
  EXPECT_EQ(without_wheel.lastWheelEvent, std::nullopt);
}

}  // namespace

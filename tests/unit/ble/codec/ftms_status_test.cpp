/*
 * Checks the fitness machine codecs for machine status, training status and the spin-down speed
 * window. Two tables drive the status tests: bytes are decoded, compared, encoded back where that
 * is exact, and then cut at each shorter length to see which prefixes still decode. The spin-down
 * window, which arrives as the parameter of a control point response, is tested on its own.
 */
#include "ble/codec/ftms_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

using namespace tavrin::ble::codec::ftms;
using tavrin::testing::hex_bytes;
using tavrin::testing::to_hex;

namespace {

struct StatusCase {
  const char* name;
  const char* bytes;  // the standard's examples and the statuses a central acts on
  MachineStatus expected;
  // False where decoding drops or normalizes something: trailing bytes, the one-byte resistance
  // that is written back as two, or heart rate zones, of which only the op code is kept.
  bool canonical;         // encodes back to exactly these bytes
  std::size_t shortest;   // the fewest bytes that decode
};

// Parameters are little-endian and keep their raw units: C4 09 is 2500, for 25.00 km/h, and E7 FF
// is -25, for -2.5 percent. The distance takes three bytes. The time after a spin-down success is
// optional, so two bytes are enough there; a single extra byte is not read as half a time.
const std::vector<StatusCase> status_cases = {
    {"ControlPermissionLost", "FF", {0xFF}, true, 1},
    {"Reset", "01", {0x01}, true, 1},
    {"StoppedByTheUser", "02 01", {0x02, 1}, true, 2},
    {"PausedByTheUser", "02 02", {0x02, 2}, true, 2},
    {"StoppedBySafetyKey", "03", {0x03}, true, 1},
    {"StartedByTheUser", "04", {0x04}, true, 1},
    {"TargetSpeed25kmh", "05 C4 09", {0x05, 2500}, true, 3},
    {"TargetInclineMinus2_5", "06 E7 FF", {0x06, -25}, true, 3},
    {"TargetResistanceTwoBytes", "07 7D 00", {0x07, 125}, true, 2},
    {"TargetResistanceOneByte", "07 7D", {0x07, 125}, false, 2},
    {"TargetPower180W", "08 B4 00", {0x08, 180}, true, 3},
    {"TargetedDistance", "0D 10 27 00", {0x0D, 10000}, true, 4},
    {"TwoHeartRateZones", "0F 3C 00 78 00", {0x0F}, false, 5},
    {"SimulationGrade5", "12 00 00 F4 01 28 33", {0x12, std::nullopt, SimulationParameters{0, 500, 40, 51}}, true, 7},
    {"SpinDownRequested", "14 01", {0x14, 1}, true, 2},
    {"SpinDownStopPedaling", "14 04", {0x14, 4}, true, 2},
    {"SpinDownSuccess", "14 02", {0x14, 2}, true, 2},
    {"SpinDownSuccessWithItsTime", "14 02 5A 0A", {0x14, 2, std::nullopt, 2650}, true, 2},
    {"SpinDownSuccessOneByteMoreIsNoTime", "14 02 5A", {0x14, 2}, false, 2},
    {"SpinDownErrorTrailingBytesIgnored", "14 03 00 00", {0x14, 3}, false, 2},
    {"TargetedCadence", "15 B4 00", {0x15, 180}, true, 3},
    {"ReservedOpCodeIgnoresItsBytes", "16 01 02", {0x16}, false, 1},
};

class MachineStatusDecoding : public ::testing::TestWithParam<StatusCase> {};

TEST_P(MachineStatusDecoding, ReadsTheParameterItsOpCodeNames) {
  const auto decoded = decode_machine_status(hex_bytes(GetParam().bytes));
  ASSERT_TRUE(decoded) << decoded.reason();
  EXPECT_EQ(*decoded, GetParam().expected);
  if (GetParam().canonical) {
    EXPECT_EQ(to_hex(encode_machine_status(*decoded)), GetParam().bytes);
  }
}

// Cut anywhere before the end of what its op code needs, a status is
// malformed rather than read from bytes that are not there; cut after it,
// it keeps the op code and what it needs.
TEST_P(MachineStatusDecoding, EveryTruncationInsideTheParameterIsMalformed) {
  const auto bytes = hex_bytes(GetParam().bytes);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto part = decode_machine_status(std::span(bytes).first(n));
    // Where the shortest form is the whole value, all cuts must fail. The successful spin-down
    // with its time has 2 as its shortest, so the cuts at 2 and 3 must succeed.
    EXPECT_EQ(part.has_value(), n >= GetParam().shortest) << "cut at " << n;
    if (part) {
      // Only the op code is compared, since an optional value such as the spin-down time may have
      // been cut away.
      EXPECT_EQ(part->op_code, GetParam().expected.op_code);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, MachineStatusDecoding, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MachineStatusDecoding, AStatusCutBeforeItsParameterIsMalformed) {
  // Op codes 10 and 11 appear only here; six and ten bytes in all are still too few for them.
  for (const char* bytes : {"", "02", "05 C4", "06", "08 B4", "0D 10 27", "0F 3C 00 78", "10 01 02 03 04 05",
                            "11 00 00 00 00 00 00 00 00 00", "12 00 00 F4 01 28", "14", "15 B4"})
    EXPECT_FALSE(decode_machine_status(hex_bytes(bytes))) << bytes;
}

TEST(MachineStatusNames, NameTheStatusesAsTheStandardDoes) {
  EXPECT_EQ(machine_status_name(0xFF), "Control Permission Lost");
  EXPECT_EQ(machine_status_name(0x03), "Stopped by Safety Key");
  EXPECT_EQ(machine_status_name(0x08), "Target Power Changed");
  EXPECT_EQ(machine_status_name(0x16), "Status 0x16");
}

struct TrainingCase {
  const char* name;
  const char* bytes;
  TrainingStatus expected;
  const char* status_name;
};

class TrainingStatusDecoding : public ::testing::TestWithParam<TrainingCase> {};

// The first byte holds flags and the second the status, so one byte alone is not enough. Flag bit
// 0 says that a string follows, and bit 1 that it is only the start of a longer one to be read
// separately.
TEST_P(TrainingStatusDecoding, ReadsTheStatusAndItsString) {
  const auto bytes = hex_bytes(GetParam().bytes);
  const auto decoded = decode_training_status(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, GetParam().expected);
  EXPECT_EQ(training_status_name(decoded->status), GetParam().status_name);
  EXPECT_EQ(to_hex(encode_training_status(*decoded)), GetParam().bytes);
  // Without its status byte there is nothing to read; a string cut short
  // keeps what came.
  EXPECT_FALSE(decode_training_status(std::span(bytes).first(0)));
  EXPECT_FALSE(decode_training_status(std::span(bytes).first(1)));
  for (std::size_t n = 2; n < bytes.size(); ++n) {
    const auto part = decode_training_status(std::span(bytes).first(n));
    ASSERT_TRUE(part) << n;
    EXPECT_EQ(part->status, GetParam().expected.status);
    // The first two bytes are not text, so a cut at n leaves n - 2 characters: four bytes of the
    // "ERG" case give "ER".
    if (part->text) {
      EXPECT_EQ(*part->text, GetParam().expected.text->substr(0, n - 2));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, TrainingStatusDecoding,
    ::testing::Values(TrainingCase{"Idle", "00 01", {0x01}, "idle"},
                      TrainingCase{"WattControlWithItsString", "01 0C 45 52 47", {0x0C, "ERG"}, "watt_control"},
                      TrainingCase{"SpeedTooHigh", "00 0A", {0x0A}, "speed_too_high"},
                      TrainingCase{"ExtendedStringToBeRead", "03 0D 51 75 69", {0x0D, "Qui", true}, "manual_mode"},
                      TrainingCase{"ReservedReadsAsOther", "00 42", {0x42}, "other"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpinDownWindow, IsReadLowThenHighFromTheResponseParameter) {
  // 80 13 01 B8 0B AC 0D: ride between 30.00 and 35.00 km/h.
  const auto bytes = hex_bytes("B8 0B AC 0D");
  const auto window = decode_spin_down_window(bytes);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (SpinDownWindow{30.0, 35.0}));
  EXPECT_EQ(to_hex(encode_spin_down_window(*window)), "B8 0B AC 0D");
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_spin_down_window(std::span(bytes).first(n))) << n;
  EXPECT_THROW(encode_spin_down_window({-1.0, 30.0}), std::out_of_range);
}

}  // namespace

/*
 * Feeds raw status bytes through the codec and then through trainer_event_from, and compares the
 * resulting event with the expected one. The table covers machine statuses, including ones that
 * decode but yield no event. A separate test covers training status, whose conversion gives an
 * event directly, not an optional one.
 */
#include "ble/drivers/trainer_events.h"

#include <string>

#include <gtest/gtest.h>

#include "support/hex.h"

using namespace tavrin::ble;
using namespace tavrin::ble::drivers;
using tavrin::testing::hex_bytes;

namespace {

struct EventCase {
  const char* name;
  const char* status;  // a Fitness Machine Status value
  // nullopt means the status decodes but must produce no event.
  std::optional<TrainerEvent> expected;
  // Compared only when an event comes out, so it has no effect in the nullopt rows.
  bool stops;
};

class TrainerEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(TrainerEvents, TellWhatTheTrainerDidInTheUnitsOfTheApi) {
  const auto status = codec::ftms::decode_machine_status(hex_bytes(GetParam().status));
  // Stops here on a failed decode, since the next line dereferences the result. Even the Reserved
  // row has to decode, so its nullopt comes from trainer_event_from.
  ASSERT_TRUE(status);
  const auto event = trainer_event_from(*status);
  EXPECT_EQ(event, GetParam().expected);
  if (event) {
    EXPECT_EQ(stops_the_ride(event->kind), GetParam().stops);
  }
}

using K = TrainerEventKind;
// Values are little-endian after the opcode byte: B4 00 is 180 W, E7 FF is -25 tenths, so -2.5,
// and F4 01 is 500 hundredths, so 5.0. Stopped and Paused share one text and differ only in the
// second byte, which picks the kind.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TrainerEvents,
    ::testing::Values(
        EventCase{"ControlLost", "FF", TrainerEvent{K::control_lost, "Control Permission Lost"}, false},
        EventCase{"SafetyKey", "03", TrainerEvent{K::stopped_by_safety_key, "Stopped by Safety Key"}, true},
        EventCase{"Stopped", "02 01", TrainerEvent{K::stopped_by_user, "Stopped or Paused by the User"}, true},
        EventCase{"Paused", "02 02", TrainerEvent{K::paused_by_user, "Stopped or Paused by the User"}, true},
        EventCase{"Started", "04", TrainerEvent{K::started_by_user, "Started or Resumed by the User"}, false},
        EventCase{"Reset", "01", TrainerEvent{K::reset, "Reset"}, false},
        EventCase{"Power", "08 B4 00", TrainerEvent{K::target_changed, "Target Power Changed", "power", 180.0}, false},
        EventCase{"Incline", "06 E7 FF",
                  TrainerEvent{K::target_changed, "Target Incline Changed", "incline", -2.5}, false},
        EventCase{"Grade", "12 00 00 F4 01 28 33",
                  TrainerEvent{K::target_changed, "Indoor Bike Simulation Parameters Changed", "simulation", 5.0},
                  false},
        // The calibration's own, and what nobody acts on.
        EventCase{"SpinDown", "14 02", std::nullopt, false},
        EventCase{"Wheel", "13 F0 55", std::nullopt, false},
        EventCase{"Reserved", "16", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The name comes from the status byte 0C; the bytes after it do not show up in training_status.
TEST(TrainerEvents, TrainingStatusCarriesItsName) {
  const auto event = trainer_event_from(*codec::ftms::decode_training_status(hex_bytes("01 0C 45 52 47")));
  EXPECT_EQ(event.kind, K::training_status);
  EXPECT_EQ(event.training_status, "watt_control");
}

}  // namespace

#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/codec/decoded.h"
#include "ble/codec/ftms_codec.h"

// What a fitness machine says of itself: the Fitness Machine Status
// notifications, Training Status, and the target speed window that answers a
// Spin Down Control start. Pure functions, as in ftms_codec.h.
namespace tavrin::ble::codec::ftms {

// Fitness Machine Status op codes.
enum class StatusOp : std::uint8_t {
  reset = 0x01,
  stopped_or_paused_by_user = 0x02,
  stopped_by_safety_key = 0x03,
  started_or_resumed_by_user = 0x04,
  target_speed_changed = 0x05,
  target_incline_changed = 0x06,
  target_resistance_level_changed = 0x07,
  target_power_changed = 0x08,
  target_heart_rate_changed = 0x09,
  targeted_expended_energy_changed = 0x0A,
  targeted_steps_changed = 0x0B,
  targeted_strides_changed = 0x0C,
  targeted_distance_changed = 0x0D,
  targeted_training_time_changed = 0x0E,
  targeted_time_in_two_zones_changed = 0x0F,
  targeted_time_in_three_zones_changed = 0x10,
  targeted_time_in_five_zones_changed = 0x11,
  simulation_parameters_changed = 0x12,
  wheel_circumference_changed = 0x13,
  spin_down_status = 0x14,
  targeted_cadence_changed = 0x15,
  control_permission_lost = 0xFF,
};

// The parameter of a Spin Down Status.
enum class SpinDownStatus : std::uint8_t { requested = 0x01, success = 0x02, error = 0x03, stop_pedaling = 0x04 };

// The Control Information of "Stopped or Paused by the User".
enum class StopKind : std::uint8_t { stop = 0x01, pause = 0x02 };

// One Fitness Machine Status notification. `value` holds a one-number
// parameter in its raw units (target power in W, incline in 0.1 %, speed in
// 0.01 km/h, the spin-down status, the stop-or-pause information ...);
// `simulation` the simulation parameters. The heart-rate zone times are
// checked for length and not kept. After a spin-down Success some machines
// add the spin-down time: kept when exactly two bytes follow.
struct MachineStatus {
  std::uint8_t op_code = 0;
  std::optional<std::int64_t> value{};
  std::optional<SimulationParameters> simulation{};
  std::optional<std::int64_t> spin_down_time_ms{};

  bool operator==(const MachineStatus&) const = default;
};
// Malformed when empty or when the parameter is shorter than its op code
// needs; bytes beyond it and reserved op codes are ignored. The Target
// Resistance Level Changed parameter is one byte or two, as sent.
Decoded<MachineStatus> decode_machine_status(std::span<const std::uint8_t> value);
Bytes encode_machine_status(const MachineStatus& status);
// "Control Permission Lost", "Stopped by Safety Key", or "Status 0x16".
std::string machine_status_name(std::uint8_t op_code);

// Training Status: the status code and, when the flags announce it, the
// string that runs to the end of the value (cut short when the extended
// string flag says the rest must be read).
struct TrainingStatus {
  std::uint8_t status = 0;
  std::optional<std::string> text{};
  bool extended_string = false;

  bool operator==(const TrainingStatus&) const = default;
};
Decoded<TrainingStatus> decode_training_status(std::span<const std::uint8_t> value);
Bytes encode_training_status(const TrainingStatus& status);
// "idle", "watt_control", "speed_too_low", ...; "other" for 0x00 and the
// reserved codes.
std::string training_status_name(std::uint8_t status);

// The Spin Down Control start's response parameter: the speed window the
// rider must reach before coasting, low then high.
struct SpinDownWindow {
  double low_kmh = 0;
  double high_kmh = 0;

  bool operator==(const SpinDownWindow&) const = default;
};
Decoded<SpinDownWindow> decode_spin_down_window(std::span<const std::uint8_t> parameter);
Bytes encode_spin_down_window(const SpinDownWindow& window);

}  // namespace tavrin::ble::codec::ftms

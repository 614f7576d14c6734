#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/codec/decoded.h"

// The byte formats of the Bluetooth SIG Fitness Machine Service as an indoor
// bike uses it. Pure functions: decoders answer Malformed for bytes they
// cannot read, encoders throw std::out_of_range for a value the field cannot
// carry.
namespace tavrin::ble::codec::ftms {

using Bytes = std::vector<std::uint8_t>;

// One Indoor Bike Data notification, in the standard's units; a field the
// notification does not carry (or marks "not available") is absent.
struct IndoorBikeData {
  std::optional<double> instantaneous_speed{};   // km/h
  std::optional<double> average_speed{};         // km/h
  std::optional<double> instantaneous_cadence{}; // rpm
  std::optional<double> average_cadence{};       // rpm
  std::optional<std::int64_t> total_distance{};  // m
  std::optional<std::int64_t> resistance_level{};
  std::optional<std::int64_t> instantaneous_power{};  // W
  std::optional<std::int64_t> average_power{};        // W
  std::optional<std::int64_t> total_energy{};         // kcal
  std::optional<std::int64_t> energy_per_hour{};      // kcal/h
  std::optional<std::int64_t> energy_per_minute{};    // kcal/min
  std::optional<std::int64_t> heart_rate{};           // bpm
  std::optional<double> metabolic_equivalent{};
  std::optional<std::int64_t> elapsed_time{};    // s
  std::optional<std::int64_t> remaining_time{};  // s

  bool operator==(const IndoorBikeData&) const = default;
};

// Fields are read in the order the flags announce them; flags bit 0 is
// inverted (set means "more data follows" and no speed). A trainer may spread
// one record over several notifications: each decodes on its own. A value
// that ends inside a field keeps the fields before it (some consoles
// announce more than they send); malformed only when even the flags are
// missing.
Decoded<IndoorBikeData> decode_indoor_bike_data(std::span<const std::uint8_t> value);
// The flags follow the fields present; an absent energy field of the three
// goes out as "not available".
Bytes encode_indoor_bike_data(const IndoorBikeData& data);

enum class OpCode : std::uint8_t {
  request_control = 0x00,
  reset = 0x01,
  set_target_speed = 0x02,
  set_target_inclination = 0x03,
  set_target_resistance_level = 0x04,
  set_target_power = 0x05,
  start_or_resume = 0x07,
  stop_or_pause = 0x08,
  set_indoor_bike_simulation_parameters = 0x11,
  spin_down_control = 0x13,
  response_code = 0x80,
};

enum class ResultCode : std::uint8_t {
  success = 0x01,
  op_code_not_supported = 0x02,
  invalid_parameter = 0x03,
  operation_failed = 0x04,
  control_not_permitted = 0x05,
};

enum class StopOrPause : std::uint8_t { stop = 0x01, pause = 0x02 };
enum class SpinDown : std::uint8_t { start = 0x01, ignore = 0x02 };

// Names as the standard gives them ("Set Target Power", "Control Not
// Permitted"); codes it does not define read "Op Code 0x15" / "Result 0x06".
std::string procedure_name(std::uint8_t op_code);
std::string result_name(std::uint8_t result_code);

// Set Indoor Bike Simulation Parameters, in the procedure's own units.
struct SimulationParameters {
  std::int64_t wind_speed = 0;  // 0.001 m/s, headwind positive
  std::int64_t grade = 0;       // 0.01 %
  std::int64_t crr = 0;         // 0.0001
  std::int64_t cw = 0;          // 0.01 kg/m

  bool operator==(const SimulationParameters&) const = default;
};

// Control point writes.
Bytes encode_procedure(OpCode op);  // the procedures without parameter
Bytes encode_set_target_power(std::int64_t watts);
Bytes encode_set_target_resistance_level(std::int64_t level);  // 0.1 units
Bytes encode_set_target_inclination(std::int64_t inclination);  // 0.1 %
Bytes encode_stop_or_pause(StopOrPause what);
Bytes encode_spin_down_control(SpinDown what);
Bytes encode_indoor_bike_simulation_parameters(const SimulationParameters& params);

// A control point write as the fitness machine reads it. `value` holds the
// one-number parameter (target power, inclination, resistance level, stop or
// pause, spin down) and `simulation` the simulation parameters. Malformed
// when the parameter's length does not match the op code.
struct ControlPointRequest {
  std::uint8_t op_code = 0;
  std::optional<std::int64_t> value{};
  std::optional<SimulationParameters> simulation{};

  bool operator==(const ControlPointRequest&) const = default;
};
Decoded<ControlPointRequest> decode_control_point_request(std::span<const std::uint8_t> value);

// The indication that answers a control point write: 0x80, the request's op
// code, the result, and for some procedures a response parameter.
struct ControlPointResponse {
  std::uint8_t request_op_code = 0;
  std::uint8_t result_code = 0;
  Bytes parameter;

  bool operator==(const ControlPointResponse&) const = default;
};
Decoded<ControlPointResponse> decode_control_point_response(std::span<const std::uint8_t> value);
Bytes encode_control_point_response(const ControlPointResponse& response);

struct PowerRange {
  std::int64_t minimum = 0;    // W
  std::int64_t maximum = 0;    // W
  std::int64_t increment = 0;  // W

  bool operator==(const PowerRange&) const = default;
};
Decoded<PowerRange> decode_supported_power_range(std::span<const std::uint8_t> value);
Bytes encode_supported_power_range(const PowerRange& range);

// Resistance levels in the control point's unit (0.1 per step of the raw
// value). Trainers send the 6-byte form (sint16, sint16, uint16); the newer
// 3-byte form (three uint8) is read too.
struct ResistanceRange {
  double minimum = 0;
  double maximum = 0;
  double increment = 0;

  bool operator==(const ResistanceRange&) const = default;
};
Decoded<ResistanceRange> decode_supported_resistance_level_range(std::span<const std::uint8_t> value);
Bytes encode_supported_resistance_level_range(const ResistanceRange& range);  // the 6-byte form

// Inclination in percent (0.1 % per step of the raw value): sint16
// minimum, sint16 maximum, uint16 minimum increment.
struct InclinationRange {
  double minimum = 0;    // %
  double maximum = 0;    // %
  double increment = 0;  // %

  bool operator==(const InclinationRange&) const = default;
};
Decoded<InclinationRange> decode_supported_inclination_range(std::span<const std::uint8_t> value);
Bytes encode_supported_inclination_range(const InclinationRange& range);

// Target Setting Features bits of the procedures a trainer driver uses.
enum class TargetSetting : unsigned { inclination = 1, resistance = 2, power = 3, simulation = 13, spin_down = 15 };

// Fitness Machine Feature: two bit fields, named bit by bit below (bit n is
// entry n; reserved bits are not listed).
struct Features {
  std::uint32_t machine = 0;
  std::uint32_t target_setting = 0;

  bool sets(TargetSetting target) const noexcept {
    return (target_setting >> static_cast<unsigned>(target)) & 1U;
  }

  bool operator==(const Features&) const = default;
};
Decoded<Features> decode_fitness_machine_feature(std::span<const std::uint8_t> value);
Bytes encode_fitness_machine_feature(const Features& features);

inline constexpr std::array<const char*, 17> MACHINE_FEATURE_NAMES = {
    "average_speed",        "cadence",          "total_distance",
    "inclination",          "elevation_gain",   "pace",
    "step_count",           "resistance_level", "stride_count",
    "expended_energy",      "heart_rate_measurement", "metabolic_equivalent",
    "elapsed_time",         "remaining_time",   "power_measurement",
    "force_on_belt_and_power_output", "user_data_retention"};

inline constexpr std::array<const char*, 17> TARGET_SETTING_FEATURE_NAMES = {
    "speed_target",
    "inclination_target",
    "resistance_target",
    "power_target",
    "heart_rate_target",
    "targeted_expended_energy",
    "targeted_step_number",
    "targeted_stride_number",
    "targeted_distance",
    "targeted_training_time",
    "targeted_time_in_two_heart_rate_zones",
    "targeted_time_in_three_heart_rate_zones",
    "targeted_time_in_five_heart_rate_zones",
    "simulation",
    "wheel_circumference",
    "spin_down_control",
    "targeted_cadence"};

}  // namespace tavrin::ble::codec::ftms

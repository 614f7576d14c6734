/*
 * Turns Fitness Machine Status, Training Status and spin-down window bytes into structs and back,
 * and names their codes. For a machine status, layout_of maps the op code to a parameter layout,
 * and both the decoder and the encoder switch on that layout, which ties the two together. Short
 * input is answered with Malformed, and numeric parameters pass through require_range before they
 * are appended. Nothing is remembered between calls.
 */
#include "ble/codec/ftms_status.h"

#include <cmath>

#include <fmt/format.h>

#include "ble/codec/bytes.h"

namespace tavrin::ble::codec::ftms {
namespace {

using codec::ByteReader;
using codec::put_le;
using codec::require_range;

// How a status's parameter is laid out.
enum class Layout { none, u8, u16, s16, u24, resistance, simulation, spin_down, zones2, zones3, zones5 };

// The enum has a fixed underlying type, so any byte may be cast to it and codes without a case
// reach the default. A new op code that carries a parameter needs a case here, or the decoder
// ignores its bytes and the encoder writes none.
Layout layout_of(std::uint8_t op_code) {
  switch (static_cast<StatusOp>(op_code)) {
    case StatusOp::stopped_or_paused_by_user:
    case StatusOp::target_heart_rate_changed: return Layout::u8;
    case StatusOp::target_speed_changed:
    case StatusOp::targeted_expended_energy_changed:
    case StatusOp::targeted_steps_changed:
    case StatusOp::targeted_strides_changed:
    case StatusOp::targeted_training_time_changed:
    case StatusOp::wheel_circumference_changed:
    case StatusOp::targeted_cadence_changed: return Layout::u16;
    case StatusOp::target_incline_changed:
    case StatusOp::target_power_changed: return Layout::s16;
    case StatusOp::targeted_distance_changed: return Layout::u24;
    case StatusOp::target_resistance_level_changed: return Layout::resistance;
    case StatusOp::simulation_parameters_changed: return Layout::simulation;
    case StatusOp::spin_down_status: return Layout::spin_down;
    case StatusOp::targeted_time_in_two_zones_changed: return Layout::zones2;
    case StatusOp::targeted_time_in_three_zones_changed: return Layout::zones3;
    case StatusOp::targeted_time_in_five_zones_changed: return Layout::zones5;
    default: return Layout::none;
  }
}

constexpr Malformed short_status{"Fitness Machine Status ends inside its parameter"};

}  // namespace

Decoded<MachineStatus> decode_machine_status(std::span<const std::uint8_t> value) {
  if (value.empty()) return Malformed{"Fitness Machine Status is empty"};
  MachineStatus status{value[0], std::nullopt, std::nullopt, std::nullopt};
  const auto parameter = value.subspan(1);
  ByteReader in(parameter);
  // Runs one read and widens its result to 64 bits, keeping the sign of an s16. False means the
  // bytes ran out, and value then stays empty.
  auto keep = [&](auto read) -> bool {
    auto raw = read();
    if (!raw) return false;
    status.value = static_cast<std::int64_t>(*raw);
    return true;
  };
  bool whole = true;
  switch (layout_of(status.op_code)) {
    case Layout::none: break;
    case Layout::u8: whole = keep([&] { return in.u8(); }); break;
    case Layout::u16: whole = keep([&] { return in.u16(); }); break;
    case Layout::s16: whole = keep([&] { return in.s16(); }); break;
    case Layout::u24: whole = keep([&] { return in.u24(); }); break;
    case Layout::resistance:
      // Sent as sint16 by the text of the standard and as one byte by some
      // machines: the length tells.
      whole = parameter.size() >= 2 ? keep([&] { return in.s16(); }) : keep([&] { return in.u8(); });
      break;
    case Layout::simulation: {
      // Six bytes are 2 + 2 + 1 + 1. Checking them first keeps the four dereferences below from
      // meeting an empty optional. The reads must stay in this order, as each one starts where the
      // last ended.
      if (parameter.size() < 6) return short_status;
      SimulationParameters p;
      p.wind_speed = *in.s16();
      p.grade = *in.s16();
      p.crr = *in.u8();
      p.cw = *in.u8();
      status.simulation = p;
      break;
    }
    case Layout::spin_down:
      whole = keep([&] { return in.u8(); });
      // The size includes the status byte just read, so 3 means two bytes are left and the next
      // read cannot fail: 02 10 27 gives 10000 ms. After Success, any other tail still decodes,
      // with the time absent.
      if (whole && status.value == static_cast<std::int64_t>(SpinDownStatus::success) && parameter.size() == 3)
        status.spin_down_time_ms = *in.u16();
      break;
    case Layout::zones2: whole = parameter.size() >= 4; break;
    case Layout::zones3: whole = parameter.size() >= 6; break;
    case Layout::zones5: whole = parameter.size() >= 10; break;
  }
  if (!whole) return short_status;
  return status;
}

Bytes encode_machine_status(const MachineStatus& status) {
  Bytes out{status.op_code};
  // An absent value is written as 0, so the parameter keeps its full length.
  const auto value = status.value.value_or(0);
  switch (layout_of(status.op_code)) {
    case Layout::none: break;
    case Layout::u8: put_le(out, require_range(value, 0, 0xFF, "Status parameter"), 1); break;
    case Layout::u16: put_le(out, require_range(value, 0, 0xFFFF, "Status parameter"), 2); break;
    case Layout::s16:
    // Resistance goes out in the two-byte form even if it was read from one byte: level 50 becomes
    // 32 00.
    case Layout::resistance: put_le(out, require_range(value, -32768, 32767, "Status parameter"), 2); break;
    case Layout::u24: put_le(out, require_range(value, 0, 0xFFFFFF, "Status parameter"), 3); break;
    case Layout::simulation: {
      const auto p = status.simulation.value_or(SimulationParameters{});
      put_le(out, require_range(p.wind_speed, -32768, 32767, "Wind speed (0.001 m/s)"), 2);
      put_le(out, require_range(p.grade, -32768, 32767, "Grade (0.01 %)"), 2);
      put_le(out, require_range(p.crr, 0, 255, "Rolling resistance (0.0001)"), 1);
      put_le(out, require_range(p.cw, 0, 255, "Wind resistance coefficient (0.01 kg/m)"), 1);
      break;
    }
    case Layout::spin_down:
      put_le(out, require_range(value, 0, 0xFF, "Spin Down Status"), 1);
      if (status.spin_down_time_ms) put_le(out, require_range(*status.spin_down_time_ms, 0, 0xFFFF, "Spin-down time", "ms"), 2);
      break;
    // The struct holds no zone times, so zeros stand in their place, two bytes per zone, giving
    // the length the decoder requires.
    case Layout::zones2: out.resize(out.size() + 4, 0); break;
    case Layout::zones3: out.resize(out.size() + 6, 0); break;
    case Layout::zones5: out.resize(out.size() + 10, 0); break;
  }
  return out;
}

std::string machine_status_name(std::uint8_t op_code) {
  switch (static_cast<StatusOp>(op_code)) {
    case StatusOp::reset: return "Reset";
    case StatusOp::stopped_or_paused_by_user: return "Stopped or Paused by the User";
    case StatusOp::stopped_by_safety_key: return "Stopped by Safety Key";
    case StatusOp::started_or_resumed_by_user: return "Started or Resumed by the User";
    case StatusOp::target_speed_changed: return "Target Speed Changed";
    case StatusOp::target_incline_changed: return "Target Incline Changed";
    case StatusOp::target_resistance_level_changed: return "Target Resistance Level Changed";
    case StatusOp::target_power_changed: return "Target Power Changed";
    case StatusOp::simulation_parameters_changed: return "Indoor Bike Simulation Parameters Changed";
    case StatusOp::spin_down_status: return "Spin Down Status";
    case StatusOp::control_permission_lost: return "Control Permission Lost";
    default: return fmt::format("Status 0x{:02X}", op_code);
  }
}

Decoded<TrainingStatus> decode_training_status(std::span<const std::uint8_t> value) {
  if (value.size() < 2) return Malformed{"Training Status ends before its status"};
  TrainingStatus status;
  status.status = value[1];
  status.extended_string = value[0] & 0x02;
  // The flag alone decides: when it is set and no bytes follow the status, text is an empty
  // string, not absent. When it is clear, trailing bytes are ignored.
  if (value[0] & 0x01) status.text = std::string(value.begin() + 2, value.end());
  return status;
}

Bytes encode_training_status(const TrainingStatus& status) {
  const std::string text = status.text.value_or("");
  Bytes out(2 + text.size());
  // Bit 0 follows whether text is set, not whether it has characters, so empty and absent text
  // stay distinct after a round trip.
  out[0] = static_cast<std::uint8_t>((status.text ? 0x01 : 0) | (status.extended_string ? 0x02 : 0));
  out[1] = status.status;
  for (std::size_t i = 0; i < text.size(); ++i) out[2 + i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

std::string training_status_name(std::uint8_t status) {
  // The status code is the index, so the order of the names matters: 0x0C gives "watt_control".
  // The last entry is 0x0F, and the bound check below keeps larger codes off the array.
  static constexpr const char* names[] = {"other",
                                          "idle",
                                          "warming_up",
                                          "low_intensity_interval",
                                          "high_intensity_interval",
                                          "recovery_interval",
                                          "isometric",
                                          "heart_rate_control",
                                          "fitness_test",
                                          "speed_too_low",
                                          "speed_too_high",
                                          "cool_down",
                                          "watt_control",
                                          "manual_mode",
                                          "pre_workout",
                                          "post_workout"};
  return status < std::size(names) ? names[status] : "other";
}

Decoded<SpinDownWindow> decode_spin_down_window(std::span<const std::uint8_t> parameter) {
  ByteReader in(parameter);
  const auto low = in.u16();
  const auto high = in.u16();
  // Testing the second read is enough: a value too short for the low speed has no bytes for the
  // high one either.
  if (!high) return Malformed{"Spin down response ends before its target speeds"};
  return SpinDownWindow{*low / 100.0, *high / 100.0};
}

Bytes encode_spin_down_window(const SpinDownWindow& window) {
  Bytes out;
  // Rounding is needed because the product can fall just under the whole number: 8.2 * 100.0 is
  // slightly less than 820, and truncation would send 819.
  put_le(out, require_range(std::llround(window.low_kmh * 100.0), 0, 0xFFFF, "Target Speed Low (0.01 km/h)"), 2);
  put_le(out, require_range(std::llround(window.high_kmh * 100.0), 0, 0xFFFF, "Target Speed High (0.01 km/h)"), 2);
  return out;
}

}  // namespace tavrin::ble::codec::ftms

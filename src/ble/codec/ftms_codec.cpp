/*
 * Turns Fitness Machine Service values into structs and back: indoor bike data, control point
 * requests and responses, supported ranges and the feature words. Decoders walk the bytes through
 * a ByteReader and answer Malformed when the required part is missing, while encoders append
 * little-endian fields after passing bounded numbers through require_range. Bike data is driven by
 * a leading flags word, so its decoder and encoder must visit the fields in the same order.
 * Control point numbers stay in raw protocol units, whereas bike data and the resistance and
 * inclination ranges are scaled to physical ones. The functions keep no state between calls.
 */
#include "ble/codec/ftms_codec.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ble/codec/bytes.h"

namespace tavrin::ble::codec::ftms {
namespace {

using codec::ByteReader;
using codec::put_le;
using codec::require_range;

namespace flag {
// Works the other way round from the bits below: set means the instantaneous speed is absent,
// clear means it is there.
constexpr std::uint16_t more_data = 1 << 0;
// From here on a set bit means the field is in the value. Fields follow the flags word in
// ascending bit order, so the bit positions also fix the layout.
constexpr std::uint16_t average_speed = 1 << 1;
constexpr std::uint16_t instantaneous_cadence = 1 << 2;
constexpr std::uint16_t average_cadence = 1 << 3;
constexpr std::uint16_t total_distance = 1 << 4;
constexpr std::uint16_t resistance_level = 1 << 5;
constexpr std::uint16_t instantaneous_power = 1 << 6;
constexpr std::uint16_t average_power = 1 << 7;
// One bit covers three fields: total energy, energy per hour and energy per minute.
constexpr std::uint16_t expended_energy = 1 << 8;
constexpr std::uint16_t heart_rate = 1 << 9;
constexpr std::uint16_t metabolic_equivalent = 1 << 10;
constexpr std::uint16_t elapsed_time = 1 << 11;
constexpr std::uint16_t remaining_time = 1 << 12;
}  // namespace flag

// Marker values inside the energy group, whose fields cannot be left out one by one. They are the
// largest number of each width, so a real reading stops at 0xFFFE or 0xFE.
constexpr std::uint32_t energy_not_available_16 = 0xFFFF;
constexpr std::uint32_t energy_not_available_8 = 0xFF;

// Maps the marker to an empty optional and passes other numbers through: with 0xFFFF as marker,
// 0xFFFE reads as 65534 and 0xFFFF as absent. The marker must match the width of the field that
// was read.
std::optional<std::int64_t> available(std::uint32_t raw, std::uint32_t not_available) {
  if (raw == not_available) return std::nullopt;
  return raw;
}

// A physical value in a field of `resolution` per step, as the raw integer.
std::int64_t to_raw(double value, double resolution) { return std::llround(value / resolution); }

// Builds an op code byte followed by one parameter of `width` bytes. It checks nothing itself, so
// callers pass a number that already fits the width.
Bytes with_parameter(OpCode op, std::int64_t value, std::size_t width) {
  Bytes out{static_cast<std::uint8_t>(op)};
  put_le(out, value, width);
  return out;
}

}  // namespace

// Only a missing flags word is Malformed; a value cut off later still returns the fields read so
// far, and the caller is not told of the cut. Bytes behind the last known field and flag bits
// above remaining_time are ignored.
Decoded<IndoorBikeData> decode_indoor_bike_data(std::span<const std::uint8_t> value) {
  ByteReader in(value);
  const auto flags_read = in.u16();
  if (!flags_read) return Malformed{"Indoor Bike Data ends before its flags"};
  const auto flags = static_cast<std::uint16_t>(*flags_read);
  IndoorBikeData d;

  // Each field is taken whole or not at all; the first one that does not fit
  // ends the decoding with what came before it.
  bool whole = true;
  // `read` is passed as a callable, not as a result, so that an absent field consumes no bytes.
  // Once `whole` is false nothing more is read: without that, a single byte left over from a cut
  // two-byte field could be taken for the one-byte heart rate.
  auto field = [&](bool present, auto read, auto store) {
    if (!whole || !present) return;
    auto raw = read();
    if (!raw) whole = false;
    else store(*raw);
  };
  auto u8 = [&] { return in.unsigned_le(1); };
  auto u16 = [&] { return in.u16(); };
  auto s16 = [&] { return in.s16(); };
  auto u24 = [&] { return in.u24(); };

  // The negation follows the inverted more_data bit. Steps are 0.01 km/h: raw 2537 gives 25.37.
  field(!(flags & flag::more_data), u16, [&](auto raw) { d.instantaneous_speed = raw / 100.0; });
  field(flags & flag::average_speed, u16, [&](auto raw) { d.average_speed = raw / 100.0; });
  // Cadence travels in half revolutions per minute, so raw 175 gives 87.5.
  field(flags & flag::instantaneous_cadence, u16, [&](auto raw) { d.instantaneous_cadence = raw / 2.0; });
  field(flags & flag::average_cadence, u16, [&](auto raw) { d.average_cadence = raw / 2.0; });
  field(flags & flag::total_distance, u24, [&](auto raw) { d.total_distance = raw; });
  field(flags & flag::resistance_level, s16, [&](auto raw) { d.resistance_level = raw; });
  field(flags & flag::instantaneous_power, s16, [&](auto raw) { d.instantaneous_power = raw; });
  field(flags & flag::average_power, s16, [&](auto raw) { d.average_power = raw; });
  if (whole && (flags & flag::expended_energy)) {
    // The group is 2 + 2 + 1 bytes and is taken whole or not at all. Checking the five bytes up
    // front is also what allows the three reads below to be dereferenced untested.
    if (in.remaining() < 5) {
      whole = false;
    } else {
      d.total_energy = available(*in.u16(), energy_not_available_16);
      d.energy_per_hour = available(*in.u16(), energy_not_available_16);
      d.energy_per_minute = available(*in.unsigned_le(1), energy_not_available_8);
    }
  }
  field(flags & flag::heart_rate, u8, [&](auto raw) { d.heart_rate = raw; });
  field(flags & flag::metabolic_equivalent, u8, [&](auto raw) { d.metabolic_equivalent = raw / 10.0; });
  field(flags & flag::elapsed_time, u16, [&](auto raw) { d.elapsed_time = raw; });
  field(flags & flag::remaining_time, u16, [&](auto raw) { d.remaining_time = raw; });
  return d;
}

// Writes the fields that are set and derives the flags from them. A heart rate of 140 alone gives
// 01 02 8C: more_data because there is no speed, plus the heart rate bit. Energy fields that are
// all empty leave the group out, so a received group of nothing but markers is not reproduced.
Bytes encode_indoor_bike_data(const IndoorBikeData& d) {
  // The flags come first but are known only once every field is in: their
  // two bytes are filled in last.
  std::uint16_t flags = 0;
  // Parentheses matter: this makes two zero bytes as room for the flags, while braces would make
  // one byte of value 2.
  Bytes out(2);
  auto put = [&](const auto& field, std::uint16_t bit, std::size_t width, bool is_signed, double resolution,
                 const char* name) {
    if (!field) return;
    flags |= bit;
    // The limits follow from width and sign: two signed bytes give -32768 to 32767, three unsigned
    // bytes 0 to 16777215.
    const std::int64_t lo = is_signed ? -(std::int64_t{1} << (8 * width - 1)) : 0;
    const std::int64_t hi = is_signed ? (std::int64_t{1} << (8 * width - 1)) - 1 : (std::int64_t{1} << (8 * width)) - 1;
    // The range check runs on the rounded raw number, not on the physical value, so it tests
    // exactly what goes into the bytes.
    put_le(out, require_range(to_raw(static_cast<double>(*field), resolution), lo, hi, name), width);
  };
  // Speed has no bit of its own to set, hence the 0; its presence is told by leaving more_data
  // clear.
  if (d.instantaneous_speed) put(d.instantaneous_speed, 0, 2, false, 0.01, "Instantaneous Speed");
  else flags |= flag::more_data;
  put(d.average_speed, flag::average_speed, 2, false, 0.01, "Average Speed");
  put(d.instantaneous_cadence, flag::instantaneous_cadence, 2, false, 0.5, "Instantaneous Cadence");
  put(d.average_cadence, flag::average_cadence, 2, false, 0.5, "Average Cadence");
  put(d.total_distance, flag::total_distance, 3, false, 1, "Total Distance");
  put(d.resistance_level, flag::resistance_level, 2, true, 1, "Resistance Level");
  put(d.instantaneous_power, flag::instantaneous_power, 2, true, 1, "Instantaneous Power");
  put(d.average_power, flag::average_power, 2, true, 1, "Average Power");
  // One known energy value is enough to send the group, and the unknown ones then go out as their
  // markers.
  if (d.total_energy || d.energy_per_hour || d.energy_per_minute) {
    flags |= flag::expended_energy;
    // The upper limit stops one short of the marker, so that a real total of 65535 cannot be read
    // back as not available.
    put_le(out, d.total_energy ? require_range(*d.total_energy, 0, 0xFFFE, "Total Energy") : 0xFFFF, 2);
    put_le(out, d.energy_per_hour ? require_range(*d.energy_per_hour, 0, 0xFFFE, "Energy Per Hour") : 0xFFFF, 2);
    put_le(out, d.energy_per_minute ? require_range(*d.energy_per_minute, 0, 0xFE, "Energy Per Minute") : 0xFF, 1);
  }
  put(d.heart_rate, flag::heart_rate, 1, false, 1, "Heart Rate");
  put(d.metabolic_equivalent, flag::metabolic_equivalent, 1, false, 0.1, "Metabolic Equivalent");
  put(d.elapsed_time, flag::elapsed_time, 2, false, 1, "Elapsed Time");
  put(d.remaining_time, flag::remaining_time, 2, false, 1, "Remaining Time");

  // Low byte first, matching the u16 read at the start of the decoder.
  out[0] = static_cast<std::uint8_t>(flags & 0xFF);
  out[1] = static_cast<std::uint8_t>(flags >> 8);
  return out;
}

// Codes without a case fall out of the switch to the hexadecimal form, so 0x2A reads "Op Code
// 0x2A". With no default label, a compiler that checks enum switches can point out a newly added
// enumerator.
std::string procedure_name(std::uint8_t op_code) {
  switch (static_cast<OpCode>(op_code)) {
    case OpCode::request_control: return "Request Control";
    case OpCode::reset: return "Reset";
    case OpCode::set_target_speed: return "Set Target Speed";
    case OpCode::set_target_inclination: return "Set Target Inclination";
    case OpCode::set_target_resistance_level: return "Set Target Resistance Level";
    case OpCode::set_target_power: return "Set Target Power";
    case OpCode::start_or_resume: return "Start or Resume";
    case OpCode::stop_or_pause: return "Stop or Pause";
    case OpCode::set_indoor_bike_simulation_parameters: return "Set Indoor Bike Simulation Parameters";
    case OpCode::spin_down_control: return "Spin Down Control";
    case OpCode::response_code: return "Response Code";
  }
  return fmt::format("Op Code 0x{:02X}", op_code);
}

// Falls back like procedure_name: an unlisted code 7 reads "Result 0x07".
std::string result_name(std::uint8_t result_code) {
  switch (static_cast<ResultCode>(result_code)) {
    case ResultCode::success: return "Success";
    case ResultCode::op_code_not_supported: return "Op Code Not Supported";
    case ResultCode::invalid_parameter: return "Invalid Parameter";
    case ResultCode::operation_failed: return "Operation Failed";
    case ResultCode::control_not_permitted: return "Control Not Permitted";
  }
  return fmt::format("Result 0x{:02X}", result_code);
}

// The whole message for procedures without a parameter, and the first byte of the simulation
// message below.
Bytes encode_procedure(OpCode op) { return {static_cast<std::uint8_t>(op)}; }

// Whole watts as a signed two-byte number; 250 W puts FA 00 behind the op code.
Bytes encode_set_target_power(std::int64_t watts) {
  return with_parameter(OpCode::set_target_power, require_range(watts, -32768, 32767, "Set Target Power", "W"), 2);
}

// The level is sent as given in one unsigned byte. No 0.1 scaling happens here, unlike in the
// supported resistance range functions.
Bytes encode_set_target_resistance_level(std::int64_t level) {
  return with_parameter(OpCode::set_target_resistance_level,
                        require_range(level, 0, 255, "Set Target Resistance Level"), 1);
}

// Takes tenths of a percent, not percent: 5.5 % is passed as 55.
Bytes encode_set_target_inclination(std::int64_t inclination) {
  return with_parameter(OpCode::set_target_inclination,
                        require_range(inclination, -32768, 32767, "Set Target Inclination (0.1 %)"), 2);
}

Bytes encode_stop_or_pause(StopOrPause what) {
  return with_parameter(OpCode::stop_or_pause, static_cast<std::uint8_t>(what), 1);
}

Bytes encode_spin_down_control(SpinDown what) {
  return with_parameter(OpCode::spin_down_control, static_cast<std::uint8_t>(what), 1);
}

// The parameters are already raw integers in the units named in the checks, so a 1.5 % grade is
// 150. Order and widths must match the six bytes that decode_control_point_request reads.
Bytes encode_indoor_bike_simulation_parameters(const SimulationParameters& p) {
  Bytes out = encode_procedure(OpCode::set_indoor_bike_simulation_parameters);
  put_le(out, require_range(p.wind_speed, -32768, 32767, "Wind speed (0.001 m/s)"), 2);
  put_le(out, require_range(p.grade, -32768, 32767, "Grade (0.01 %)"), 2);
  put_le(out, require_range(p.crr, 0, 255, "Rolling resistance (0.0001)"), 1);
  put_le(out, require_range(p.cw, 0, 255, "Wind resistance coefficient (0.01 kg/m)"), 1);
  return out;
}

// Reads a control point write as the machine side sees it. Lengths are strict for known op codes:
// a missing or an extra byte is Malformed. An unknown op code is still returned, with `value` and
// `simulation` empty, so the caller learns which one was asked for.
Decoded<ControlPointRequest> decode_control_point_request(std::span<const std::uint8_t> value) {
  if (value.empty()) return Malformed{"Control point write is empty"};
  ControlPointRequest request{value[0], std::nullopt, std::nullopt};
  const auto parameter = value.subspan(1);
  ByteReader in(parameter);
  // Counts the parameter alone, without the op code byte. Each case must call it before reading,
  // since the reads that follow are dereferenced without a test.
  auto exactly = [&](std::size_t width) { return parameter.size() == width; };
  constexpr Malformed wrong_length{"Control point parameter does not fit its op code"};
  switch (static_cast<OpCode>(request.op_code)) {
    case OpCode::request_control:
    case OpCode::reset:
    case OpCode::start_or_resume:
      if (!exactly(0)) return wrong_length;
      break;
    case OpCode::set_target_speed:
      if (!exactly(2)) return wrong_length;
      request.value = *in.u16();
      break;
    case OpCode::set_target_inclination:
    case OpCode::set_target_power:
      if (!exactly(2)) return wrong_length;
      request.value = *in.s16();
      break;
    case OpCode::set_target_resistance_level:
    case OpCode::stop_or_pause:
    case OpCode::spin_down_control:
      if (!exactly(1)) return wrong_length;
      request.value = parameter[0];
      break;
    case OpCode::set_indoor_bike_simulation_parameters: {
      if (!exactly(6)) return wrong_length;
      SimulationParameters p;
      p.wind_speed = *in.s16();
      p.grade = *in.s16();
      p.crr = *in.unsigned_le(1);
      p.cw = *in.unsigned_le(1);
      request.simulation = p;
      break;
    }
    // Needs its own case: under default, a response would pass as a request with an unknown op
    // code.
    case OpCode::response_code:
      return Malformed{"Control point write is a response"};
    default:
      // An op code this side does not know: its parameter stays unread.
      break;
  }
  return request;
}

// Three bytes are the minimum: response marker, op code answered and result. What follows is
// copied unread into `parameter`, which is empty for a three-byte value.
Decoded<ControlPointResponse> decode_control_point_response(std::span<const std::uint8_t> value) {
  if (value.size() < 3 || value[0] != static_cast<std::uint8_t>(OpCode::response_code))
    return Malformed{"Not a control point response"};
  return ControlPointResponse{value[1], value[2], Bytes(value.begin() + 3, value.end())};
}

Bytes encode_control_point_response(const ControlPointResponse& response) {
  // Sized in full at once, so the header bytes can be set by index and the copy has room from the
  // fourth byte on.
  Bytes out(3 + response.parameter.size());
  out[0] = static_cast<std::uint8_t>(OpCode::response_code);
  out[1] = response.request_op_code;
  out[2] = response.result_code;
  std::copy(response.parameter.begin(), response.parameter.end(), out.begin() + 3);
  return out;
}

namespace {

// The Supported ... Range characteristics share one layout: minimum and
// maximum (sint16), then the minimum increment (uint16), in raw units.
struct RawRange {
  // Wide enough to hold both the signed limits and the unsigned increment, which can reach 65535.
  std::int64_t minimum;
  std::int64_t maximum;
  std::int64_t increment;
};

// Testing the last field is enough: all three are two bytes wide, so if an earlier one did not
// fit, the increment cannot fit either. Bytes after the sixth are ignored.
Decoded<RawRange> decode_raw_range(std::span<const std::uint8_t> value) {
  ByteReader in(value);
  auto minimum = in.s16();
  auto maximum = in.s16();
  auto increment = in.u16();
  if (!increment) return Malformed{"Range ends before its minimum increment"};
  return RawRange{*minimum, *maximum, *increment};
}

}  // namespace

// Raw units are whole watts here, so the numbers pass through unscaled. The reason for a failure
// is wrapped anew because the result type differs.
Decoded<PowerRange> decode_supported_power_range(std::span<const std::uint8_t> value) {
  const auto raw = decode_raw_range(value);
  if (!raw) return Malformed{raw.reason()};
  return PowerRange{raw->minimum, raw->maximum, raw->increment};
}

Bytes encode_supported_power_range(const PowerRange& range) {
  Bytes out;
  put_le(out, require_range(range.minimum, -32768, 32767, "Minimum Power", "W"), 2);
  put_le(out, require_range(range.maximum, -32768, 32767, "Maximum Power", "W"), 2);
  put_le(out, require_range(range.increment, 0, 65535, "Minimum Increment", "W"), 2);
  return out;
}

// Accepts two layouts, and the order of the tests matters since six bytes also pass the size test
// of the short one. 00 00 E8 03 0A 00 reads as 0 to 100 in steps of 1. A value of three to five
// bytes is read as one unsigned byte per field: 10, 200, 5 gives 1 to 20 in steps of 0.5.
Decoded<ResistanceRange> decode_supported_resistance_level_range(std::span<const std::uint8_t> value) {
  if (const auto raw = decode_raw_range(value))
    return ResistanceRange{raw->minimum / 10.0, raw->maximum / 10.0, raw->increment / 10.0};
  if (value.size() >= 3) return ResistanceRange{value[0] / 10.0, value[1] / 10.0, value[2] / 10.0};
  return Malformed{"Resistance level range is shorter than 3 bytes"};
}

// Writes the six-byte layout only, so a range decoded from the short one grows when encoded again.
Bytes encode_supported_resistance_level_range(const ResistanceRange& range) {
  Bytes out;
  // to_raw has to round, not truncate: 0.3 / 0.1 comes out just under 3 in floating point and
  // would otherwise be sent as 2.
  put_le(out, require_range(to_raw(range.minimum, 0.1), -32768, 32767, "Minimum Resistance Level"), 2);
  put_le(out, require_range(to_raw(range.maximum, 0.1), -32768, 32767, "Maximum Resistance Level"), 2);
  put_le(out, require_range(to_raw(range.increment, 0.1), 0, 65535, "Minimum Increment"), 2);
  return out;
}

// Tenths of a percent with signed limits, so a raw minimum of -100 is a descent of 10 %. There is
// no short layout to fall back on.
Decoded<InclinationRange> decode_supported_inclination_range(std::span<const std::uint8_t> value) {
  const auto raw = decode_raw_range(value);
  if (!raw) return Malformed{raw.reason()};
  return InclinationRange{raw->minimum / 10.0, raw->maximum / 10.0, raw->increment / 10.0};
}

// The limits apply to tenths: the minimum and maximum reach from -3276.8 to 3276.7 %, while the
// unsigned increment goes from 0 to 6553.5 %.
Bytes encode_supported_inclination_range(const InclinationRange& range) {
  Bytes out;
  put_le(out, require_range(to_raw(range.minimum, 0.1), -32768, 32767, "Minimum Inclination (0.1 %)"), 2);
  put_le(out, require_range(to_raw(range.maximum, 0.1), -32768, 32767, "Maximum Inclination (0.1 %)"), 2);
  put_le(out, require_range(to_raw(range.increment, 0.1), 0, 65535, "Minimum Increment (0.1 %)"), 2);
  return out;
}

// Two 32-bit words, handed on as bit sets without interpretation. Both have the same width, so the
// test of the second also covers the first.
Decoded<Features> decode_fitness_machine_feature(std::span<const std::uint8_t> value) {
  ByteReader in(value);
  auto machine = in.u32();
  auto target_setting = in.u32();
  if (!target_setting) return Malformed{"Fitness Machine Feature ends before its target setting features"};
  return Features{*machine, *target_setting};
}

// Needs no range check as long as both words are 32 bits wide, and always gives eight bytes,
// machine features first.
Bytes encode_fitness_machine_feature(const Features& features) {
  Bytes out;
  put_le(out, features.machine, 4);
  put_le(out, features.target_setting, 4);
  return out;
}

}  // namespace tavrin::ble::codec::ftms

/*
 * Wraps eight-byte pages in ANT data messages and translates the pages to and from structs in
 * physical units. Received bytes go through decode_frame first, which checks header and checksum,
 * and its page then goes to the decoder for that page number; sending runs the other way, ending
 * in encode_frame. Where a field may be absent, an invalid marker on the wire matches an empty
 * optional or a kept default. These functions hold no state; only RolloverTotal does, to follow a
 * counter that wraps.
 */
#include "ble/codec/fec_codec.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ble/codec/bytes.h"

namespace tavrin::ble::codec::fec {
namespace {

using codec::require_between;
using codec::require_range;

constexpr std::uint8_t data_length = 9;  // channel byte and the 8-byte page
// The other four bytes are sync, length and message id in front and the checksum at the end, 13 in
// all.
constexpr std::size_t frame_size = data_length + 4;
constexpr std::uint8_t reserved = 0xFF;
constexpr std::uint8_t invalid_8 = 0xFF;
constexpr std::uint16_t invalid_16 = 0xFFFF;
constexpr std::uint16_t invalid_power = 0xFFF;
// Page 55's own markers: a 4-bit wheel diameter offset, a 12-bit bike
// weight, and a gear ratio of 0.
constexpr std::uint8_t invalid_offset = 0xF;
constexpr std::uint16_t invalid_bike_weight = 0xFFF;
constexpr std::uint8_t invalid_gear_ratio = 0x00;
// Page 70: "send the page", answered as the trainer sends its pages.
constexpr std::uint8_t transmission_response = 0x80;
constexpr std::uint8_t request_data_page_command = 0x01;

// XOR of the bytes given. Both users pass the whole frame except its last byte, sync included.
std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  return x;
}

std::uint16_t u16_at(const Page& page, std::size_t offset) {
  return static_cast<std::uint16_t>(page[offset] | (page[offset + 1] << 8));
}

void put_u16_at(Page& page, std::size_t offset, std::int64_t value) {
  page[offset] = static_cast<std::uint8_t>(value & 0xFF);
  page[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// A control page: its number, then reserved bytes up to the fields.
Page control_page(std::uint8_t number) {
  Page page;
  // Bytes that an encoder does not set afterwards go out as 0xFF.
  page.fill(reserved);
  page[0] = number;
  return page;
}

// Keeps the low byte without checking, so a caller must already have confined the value to 0-255
// by a range check or a mask.
std::uint8_t u8(std::int64_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

Decoded<Frame> decode_frame(std::span<const std::uint8_t> value) {
  // The size is tested first, which makes the fixed indexes below valid. A value must hold exactly
  // one message: a fragment or two messages joined are both refused.
  if (value.size() != frame_size || value[0] != SYNC || value[1] != data_length)
    return Malformed{"Not one whole ANT data message"};
  if (value[2] != BROADCAST_DATA && value[2] != ACKNOWLEDGED_DATA)
    return Malformed{"Not broadcast or acknowledged data"};
  if (checksum(value.first(frame_size - 1)) != value[frame_size - 1]) return Malformed{"ANT checksum does not match"};
  Frame frame{value[2], value[3], {}};
  // The page follows sync, length, message id and channel, so it fills bytes 4 to 11.
  std::copy(value.begin() + 4, value.begin() + 12, frame.page.begin());
  return frame;
}

Bytes encode_frame(const Frame& frame) {
  Bytes out(frame_size);
  out[0] = SYNC;
  out[1] = data_length;
  out[2] = frame.message_id;
  out[3] = frame.channel;
  std::copy(frame.page.begin(), frame.page.end(), out.begin() + 4);
  // Computed last because it covers the twelve bytes before it.
  out[frame_size - 1] = checksum(std::span(out).first(frame_size - 1));
  return out;
}

Decoded<GeneralFePage> decode_general_fe_data(const Page& page) {
  if (page[0] != page_number::general_fe_data) return Malformed{"Not a General FE Data page"};
  GeneralFePage d;
  d.equipment_type = page[1];
  d.elapsed_time = page[2];
  d.distance = page[3];
  // Steps of 0.001 m/s: raw 2500 is 2.5 m/s, or 9 km/h. The marker leaves the speed empty, which
  // is different from a standstill at 0.
  if (const auto speed = u16_at(page, 4); speed != invalid_16) d.speed = speed * 3.6 / 1000.0;
  if (page[6] != invalid_8) d.heart_rate = page[6];
  d.distance_enabled = page[7] & 0x04;
  // The state takes bits 4-6 of the byte that also holds the distance flag: 0x34 means distance
  // enabled and state 3. The mask drops bit 7.
  d.fe_state = (page[7] >> 4) & 0x07;
  return d;
}

Page encode_general_fe_data(const GeneralFePage& d) {
  Page page{};
  page[0] = page_number::general_fe_data;
  page[1] = d.equipment_type;
  page[2] = d.elapsed_time;
  page[3] = d.distance;
  // Rounding comes before the check and the limit is 65534, so no speed can become the invalid
  // marker: 9 km/h is sent as 2500.
  put_u16_at(page, 4,
             d.speed ? require_range(std::llround(*d.speed * 1000.0 / 3.6), 0, invalid_16 - 1, "Speed (0.001 m/s)")
                     : invalid_16);
  page[6] = d.heart_rate ? u8(require_range(*d.heart_rate, 0, invalid_8 - 1, "Heart Rate", "bpm")) : invalid_8;
  // Heart rate, when present, is said to come from hand contact sensors.
  const std::uint8_t hr_source = d.heart_rate ? 3 : 0;
  // With a heart rate, distance enabled and state 3 this gives 0x03 | 0x04 | 0x30 = 0x37. The
  // state is masked so that it cannot reach bit 7.
  page[7] = u8(hr_source | (d.distance_enabled ? 0x04 : 0) | ((d.fe_state & 0x07) << 4));
  return page;
}

Decoded<SpecificTrainerPage> decode_specific_trainer_data(const Page& page) {
  if (page[0] != page_number::specific_trainer_data) return Malformed{"Not a Specific Trainer Data page"};
  SpecificTrainerPage d;
  d.update_event_count = page[1];
  if (page[2] != invalid_8) d.instantaneous_cadence = page[2];
  d.accumulated_power = u16_at(page, 3);
  // Power has 12 bits: byte 5 and, above it, the low nibble of byte 6. Bytes FA 20 are 250 W with
  // trainer status 2, since the high nibble belongs to the status.
  if (const auto power = static_cast<std::uint16_t>(page[5] | ((page[6] & 0x0F) << 8)); power != invalid_power)
    d.instantaneous_power = power;
  d.trainer_status = page[6] >> 4;
  d.fe_state = (page[7] >> 4) & 0x07;
  return d;
}

Page encode_specific_trainer_data(const SpecificTrainerPage& d) {
  Page page{};
  page[0] = page_number::specific_trainer_data;
  page[1] = d.update_event_count;
  page[2] = d.instantaneous_cadence
                ? u8(require_range(*d.instantaneous_cadence, 0, invalid_8 - 1, "Instantaneous Cadence", "rpm"))
                : invalid_8;
  put_u16_at(page, 3, d.accumulated_power);
  // At most 4094 W, because 0xFFF in these 12 bits means that there is no power value.
  const auto power = d.instantaneous_power
                         ? require_range(*d.instantaneous_power, 0, invalid_power - 1, "Instantaneous Power", "W")
                         : invalid_power;
  page[5] = u8(power & 0xFF);
  // Power bits 8-11 share this byte with the status: 300 W (0x12C) and status 2 give 0x2C in byte
  // 5 and 0x21 here.
  page[6] = u8(((power >> 8) & 0x0F) | ((d.trainer_status & 0x0F) << 4));
  page[7] = u8((d.fe_state & 0x07) << 4);
  return page;
}

Page encode_basic_resistance(double percent) {
  Page page = control_page(page_number::basic_resistance);
  // Half-percent steps: 42.5 % becomes 85, and the limit of 100 % becomes 200, which still fits
  // the byte.
  page[7] = u8(std::llround(require_between(percent, 0, 100, "Basic Resistance", "%") * 2.0));
  return page;
}

Page encode_target_power(double watts) {
  Page page = control_page(page_number::target_power);
  // Quarter-watt steps, low byte first: 200 W becomes 800 (0x0320), sent as 20 03. The limit of
  // 4000 W gives 16000, well within 16 bits.
  put_u16_at(page, 6, std::llround(require_between(watts, 0, 4000, "Target Power", "W") * 4.0));
  return page;
}

Page encode_wind_resistance(const WindResistance& wind) {
  Page page = control_page(page_number::wind_resistance);
  // Steps of 0.01 kg/m: 0.51 becomes 51, and the limit of 1.86 becomes 186.
  page[5] = u8(std::llround(require_between(wind.coefficient, 0, 1.86, "Wind Resistance Coefficient", "kg/m") * 100.0));
  // The byte is unsigned, so 127 is added to carry negative speeds: -20 km/h becomes 107. The
  // limits give 0 and 254, which leaves 0xFF free as the marker.
  page[6] = u8(std::llround(require_between(wind.wind_speed, -127, 127, "Wind Speed", "km/h")) + 127);
  page[7] = u8(std::llround(require_between(wind.drafting_factor, 0, 1, "Drafting Factor") * 100.0));
  return page;
}

Page encode_track_resistance(const TrackResistance& track) {
  Page page = control_page(page_number::track_resistance);
  // Adding 200 keeps negative grades unsigned, in steps of 0.01 %: 5 % becomes 20500 and -200 %
  // becomes 0. The upper limit gives 40000, clear of the 0xFFFF marker.
  put_u16_at(page, 5, std::llround((require_between(track.grade, -200, 200, "Grade", "%") + 200.0) * 100.0));
  // Steps of 0.00005: 0.004 becomes 80. The limit of 0.0127 is 254, one below the marker.
  page[7] = u8(std::llround(require_between(track.crr, 0, 0.0127, "Rolling Resistance") / 5e-5));
  return page;
}

// Page 55 as the ANT+ FE profile lays it out (checked against its table and
// the worked example in our protocol notes, A4 09 4F 05 37 4C 1D FF 48 0B
// 42 64 1B): bytes 1-2 user weight in 0.01 kg; byte 3 reserved; byte 4 bits
// 0-3 the wheel diameter's whole millimetres beyond byte 6, bits 4-7 the
// bike weight's low nibble; byte 5 the bike weight's high 8 bits (0.05 kg in
// 12 bits); byte 6 the wheel diameter in 0.01 m, cut rather than rounded so
// that the offset is never negative; byte 7 the gear ratio in 0.03.
Page encode_user_configuration(const UserConfiguration& user) {
  Page page = control_page(page_number::user_configuration);
  // The limit of 655.34 kg scales to 65534, one below the marker. For example, 75 kg is 7500
  // (0x1D4C), sent as 4C 1D.
  put_u16_at(page, 1,
             user.user_weight ? std::llround(require_between(*user.user_weight, 0, 655.34, "User Weight", "kg") * 100.0)
                              : invalid_16);
  // For example, 10 kg is 200 (0x0C8): the nibble 8 goes into byte 4 and 0x0C into byte 5. The
  // limit of 50 kg is 1000, far below the 0xFFF marker.
  const auto bike = user.bike_weight
                        ? std::llround(require_between(*user.bike_weight, 0, 50, "Bicycle Weight", "kg") / 0.05)
                        : invalid_bike_weight;
  // Without a diameter both parts go out as markers, since the two bytes together describe one
  // length.
  std::int64_t diameter_cm = invalid_8;
  std::int64_t offset_mm = invalid_offset;
  if (user.wheel_diameter) {
    // Rounded to whole millimetres once and then split, so that the parts agree: 0.668 m is 668
    // mm, giving 66 and an offset of 8. The limit of 2.54 m keeps byte 6 at 254 or less, and a
    // remainder of 0-9 cannot equal the 0xF marker.
    const auto mm = std::llround(require_between(*user.wheel_diameter, 0, 2.54, "Bicycle Wheel Diameter", "m") * 1000.0);
    diameter_cm = mm / 10;
    offset_mm = mm % 10;
  }
  page[4] = u8(((bike & 0x0F) << 4) | offset_mm);
  page[5] = u8(bike >> 4);
  page[6] = u8(diameter_cm);
  // The lower limit is one whole step because a raw 0 means "no ratio"; the upper one is 255
  // steps. A ratio of 3.0 becomes 100.
  page[7] = user.gear_ratio ? u8(std::llround(require_between(*user.gear_ratio, 0.03, 7.65, "Gear Ratio") / 0.03))
                            : invalid_gear_ratio;
  return page;
}

Decoded<double> decode_basic_resistance(const Page& page) {
  if (page[0] != page_number::basic_resistance) return Malformed{"Not a Basic Resistance page"};
  return page[7] * 0.5;
}

Decoded<double> decode_target_power(const Page& page) {
  if (page[0] != page_number::target_power) return Malformed{"Not a Target Power page"};
  return u16_at(page, 6) * 0.25;
}

Decoded<WindResistance> decode_wind_resistance(const Page& page) {
  if (page[0] != page_number::wind_resistance) return Malformed{"Not a Wind Resistance page"};
  WindResistance wind;
  // These fields are plain numbers, not optionals, so one marked invalid keeps the default that
  // WindResistance gives it, and the page still decodes.
  if (page[5] != invalid_8) wind.coefficient = page[5] / 100.0;
  if (page[6] != invalid_8) wind.wind_speed = page[6] - 127.0;
  if (page[7] != invalid_8) wind.drafting_factor = page[7] / 100.0;
  return wind;
}

Decoded<TrackResistance> decode_track_resistance(const Page& page) {
  if (page[0] != page_number::track_resistance) return Malformed{"Not a Track Resistance page"};
  TrackResistance track;
  // Undoes the encoder's shift: 20500 / 100 - 200 is 5 %. A marked grade keeps the struct's
  // default.
  if (const auto grade = u16_at(page, 5); grade != invalid_16) track.grade = grade / 100.0 - 200.0;
  if (page[7] != invalid_8) track.crr = page[7] * 5e-5;
  return track;
}

Decoded<UserConfiguration> decode_user_configuration(const Page& page) {
  if (page[0] != page_number::user_configuration) return Malformed{"Not a User Configuration page"};
  UserConfiguration user;
  if (const auto weight = u16_at(page, 1); weight != invalid_16) user.user_weight = weight / 100.0;
  // Joins the 12 bits again as an int, so the shifted high byte is not cut: 0x0C and nibble 8 give
  // 200, which is 10 kg.
  if (const auto bike = (page[4] >> 4) | (page[5] << 4); bike != invalid_bike_weight) user.bike_weight = bike * 0.05;
  if (page[6] != invalid_8) {
    const std::uint8_t offset_mm = page[4] & 0x0F;
    // A diameter with an invalid offset is still used, to the centimetre: 66 with offset 8 is
    // 0.668 m, and 66 with 0xF is 0.66 m.
    user.wheel_diameter = (page[6] * 10 + (offset_mm == invalid_offset ? 0 : offset_mm)) / 1000.0;
  }
  if (page[7] != invalid_gear_ratio) user.gear_ratio = page[7] * 0.03;
  return user;
}

Page encode_request_data_page(std::uint8_t requested_page) {
  Page page = control_page(page_number::request_data_page);
  page[5] = transmission_response;
  page[6] = requested_page;
  page[7] = request_data_page_command;
  return page;
}

Decoded<std::uint8_t> decode_request_data_page(const Page& page) {
  // The command byte is tested along with the page number, as page 70 counts as a data page
  // request only with that command. Byte 5 is not looked at.
  if (page[0] != page_number::request_data_page || page[7] != request_data_page_command)
    return Malformed{"Not a data page request"};
  return page[6];
}

Decoded<Capabilities> decode_capabilities(const Page& page) {
  if (page[0] != page_number::capabilities) return Malformed{"Not an FE Capabilities page"};
  Capabilities c;
  if (const auto maximum = u16_at(page, 5); maximum != invalid_16) c.maximum_resistance = maximum;
  // Byte 7 is a set of independent flags: 0x06 means target power and simulation, but no basic
  // resistance.
  c.basic_resistance = page[7] & 0x01;
  c.target_power = page[7] & 0x02;
  c.simulation = page[7] & 0x04;
  return c;
}

Page encode_capabilities(const Capabilities& c) {
  Page page = control_page(page_number::capabilities);
  put_u16_at(page, 5, c.maximum_resistance ? *c.maximum_resistance : invalid_16);
  page[7] = u8((c.basic_resistance ? 0x01 : 0) | (c.target_power ? 0x02 : 0) | (c.simulation ? 0x04 : 0));
  return page;
}

Decoded<CommandStatus> decode_command_status(const Page& page) {
  if (page[0] != page_number::command_status) return Malformed{"Not a Command Status page"};
  CommandStatus status;
  if (page[1] != invalid_8) status.last_command = page[1];
  if (page[2] != invalid_8) status.sequence = page[2];
  // Kept as a raw byte, not as a CommandResult, so that a code outside the enum survives decoding
  // and command_result_name can still print it.
  status.result = page[3];
  std::copy(page.begin() + 4, page.end(), status.data.begin());
  return status;
}

Page encode_command_status(const CommandStatus& status) {
  Page page{};
  page[0] = page_number::command_status;
  page[1] = status.last_command.value_or(invalid_8);
  page[2] = status.sequence.value_or(invalid_8);
  page[3] = status.result;
  std::copy(status.data.begin(), status.data.end(), page.begin() + 4);
  return page;
}

// Builds the trainer's answer to a control page: its number, the result and an echo of its bytes
// 4-7, which is what reports_on compares. The sequence number is not set here.
CommandStatus command_status_for(const Page& command, CommandResult result) {
  CommandStatus status;
  status.last_command = command[0];
  status.result = static_cast<std::uint8_t>(result);
  std::copy(command.begin() + 4, command.end(), status.data.begin());
  return status;
}

// Tells whether a status is about this very command and not an earlier one of the same page with
// other values. It does not look at the result or the sequence number, so two commands with equal
// values cannot be told apart here.
bool reports_on(const CommandStatus& status, const Page& command) {
  // An empty last_command equals no page number, so a status that names no command ends here.
  if (status.last_command != command[0]) return false;
  // The first byte of each control page's values; the bytes before it are
  // reserved and a trainer may fill them as it likes.
  std::size_t first = 5;
  if (command[0] == page_number::basic_resistance) first = 7;
  else if (command[0] == page_number::target_power) first = 6;
  else if (command[0] == page_number::user_configuration) first = 4;
  // The status holds page bytes 4-7 as data 0-3, hence the shift by four. For a target power, page
  // bytes 6-7 are compared with data bytes 2-3.
  return std::equal(command.begin() + static_cast<std::ptrdiff_t>(first), command.end(),
                    status.data.begin() + static_cast<std::ptrdiff_t>(first - 4));
}

std::string command_result_name(std::uint8_t result) {
  switch (static_cast<CommandResult>(result)) {
    case CommandResult::pass: return "Pass";
    case CommandResult::fail: return "Fail";
    case CommandResult::not_supported: return "Not Supported";
    case CommandResult::rejected: return "Rejected";
    case CommandResult::pending: return "Pending";
    case CommandResult::none: return "No Command";
  }
  // Reached by codes outside the enum; casting them is well defined because the switch then simply
  // matches no case.
  return fmt::format("Status 0x{:02X}", result);
}

std::string page_name(std::uint8_t number) {
  switch (number) {
    case page_number::basic_resistance: return "Basic Resistance";
    case page_number::target_power: return "Target Power";
    case page_number::wind_resistance: return "Wind Resistance";
    case page_number::track_resistance: return "Track Resistance";
    case page_number::user_configuration: return "User Configuration";
    default: return fmt::format("Page 0x{:02X}", number);
  }
}

std::uint64_t RolloverTotal::add(std::uint32_t count) noexcept {
  // Keeps the stored count below the modulus, which the subtraction below relies on. The modulus
  // must not be zero.
  count %= modulus_;
  // The first count becomes the total; after that only the forward movement is added. With a
  // modulus of 256, going from 250 to 4 adds (4 + 256 - 250) % 256 = 10, and adding the modulus
  // first keeps the unsigned difference from going below zero. A repeated count adds 0, so a full
  // turn between two calls goes unnoticed.
  if (!last_) total_ = count;
  else total_ += (count + modulus_ - *last_) % modulus_;
  last_ = count;
  return total_;
}

}  // namespace tavrin::ble::codec::fec

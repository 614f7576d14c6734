/*
 * Encodes and decodes the two calibration pages, eight bytes each with the page number in byte 0.
 * Request and response share page 1 and its number does not tell them apart, so the caller must
 * choose the decoder by direction. The invalid markers, 0xFF for the temperature and 0xFFFF for a
 * word, become empty optionals and back again, and the encoders refuse a value that would collide
 * with its marker.
 */
#include "ble/codec/fec_calibration.h"

#include <cmath>

#include "ble/codec/bytes.h"

namespace tavrin::ble::codec::fec {
namespace {

using codec::require_between;
using codec::require_range;

// These two bits of byte 1 mean "requested", "succeeded" or "pending" depending on the page, but
// keep their places, so one helper builds the byte for all three.
constexpr std::uint8_t zero_offset_bit = 0x40;
constexpr std::uint8_t spin_down_bit = 0x80;
constexpr std::uint8_t no_byte = 0xFF;
constexpr std::uint16_t no_word = 0xFFFF;

// Low byte first. The offset must be at most 6, so that the second byte still lies inside the
// page.
std::uint16_t word_at(const Page& page, std::size_t offset) {
  return static_cast<std::uint16_t>(page[offset] | (page[offset + 1] << 8));
}

void put_word_at(Page& page, std::size_t offset, std::uint32_t value) {
  page[offset] = static_cast<std::uint8_t>(value & 0xFF);
  page[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

std::uint8_t calibration_bits(bool zero_offset, bool spin_down) {
  return static_cast<std::uint8_t>((zero_offset ? zero_offset_bit : 0) | (spin_down ? spin_down_bit : 0));
}

// Temperature in 0.5 °C steps from -25 °C.
std::optional<double> temperature_of(std::uint8_t raw) {
  if (raw == no_byte) return std::nullopt;
  // For example, raw 90 is 90 * 0.5 - 25 = 20 °C.
  return raw * 0.5 - 25.0;
}

std::uint8_t temperature_raw(const std::optional<double>& celsius) {
  if (!celsius) return no_byte;
  // The inverse of temperature_of, rounded to the nearest half degree: 20 °C gives (20 + 25) * 2 =
  // 90. The limits map to 0 and 250, so no accepted temperature can turn into the 0xFF marker.
  return static_cast<std::uint8_t>(std::llround((require_between(*celsius, -25, 100, "Temperature", "°C") + 25.0) * 2.0));
}

std::optional<std::uint16_t> valid_16(std::uint16_t raw) {
  if (raw == no_word) return std::nullopt;
  return raw;
}

std::uint32_t raw_16(const std::optional<std::uint16_t>& value, const char* what) {
  if (!value) return no_word;
  // The limit is 65534 because 65535 is the marker itself and would be read back as absent; it
  // throws instead.
  return static_cast<std::uint32_t>(require_range(*value, 0, no_word - 1, what));
}

}  // namespace

Page encode_calibration_request(const CalibrationRequest& request) {
  Page page;
  // Bytes 3 to 7 keep this filler, while byte 2 is set to zero below. A request for both
  // calibrations is 01 C0 00 FF FF FF FF FF.
  page.fill(no_byte);
  page[0] = page_number::calibration;
  page[1] = calibration_bits(request.zero_offset, request.spin_down);
  page[2] = 0x00;
  return page;
}

Decoded<CalibrationRequest> decode_calibration_request(const Page& page) {
  if (page[0] != page_number::calibration) return Malformed{"Not a Calibration Request page"};
  return CalibrationRequest{(page[1] & zero_offset_bit) != 0, (page[1] & spin_down_bit) != 0};
}

Decoded<CalibrationResponse> decode_calibration_response(const Page& page) {
  if (page[0] != page_number::calibration) return Malformed{"Not a Calibration Response page"};
  CalibrationResponse r;
  // The masked bit converts to bool as "not zero", so 0x40 and 0x80 need no shift.
  r.zero_offset_success = page[1] & zero_offset_bit;
  r.spin_down_success = page[1] & spin_down_bit;
  r.temperature_c = temperature_of(page[3]);
  r.zero_offset = valid_16(word_at(page, 4));
  r.spin_down_time_ms = valid_16(word_at(page, 6));
  return r;
}

Page encode_calibration_response(const CalibrationResponse& r) {
  Page page{};
  page[0] = page_number::calibration;
  page[1] = calibration_bits(r.zero_offset_success, r.spin_down_success);
  page[2] = 0x00;
  page[3] = temperature_raw(r.temperature_c);
  put_word_at(page, 4, raw_16(r.zero_offset, "Zero Offset"));
  put_word_at(page, 6, raw_16(r.spin_down_time_ms, "Spin-Down Time (ms)"));
  return page;
}

Decoded<CalibrationProgress> decode_calibration_progress(const Page& page) {
  if (page[0] != page_number::calibration_progress) return Malformed{"Not a Calibration In Progress page"};
  CalibrationProgress p;
  p.zero_offset_pending = page[1] & zero_offset_bit;
  p.spin_down_pending = page[1] & spin_down_bit;
  // Byte 2 packs both conditions: temperature in bits 4-5, speed in bits 6-7. 0xA0 gives 2 for
  // each, which is `ok`. The two-bit mask keeps the casts within the four values each enum
  // defines.
  p.temperature_condition = static_cast<TemperatureCondition>((page[2] >> 4) & 0x03);
  p.speed_condition = static_cast<SpeedCondition>((page[2] >> 6) & 0x03);
  p.temperature_c = temperature_of(page[3]);
  // From 0.001 m/s to km/h: raw 10000 is 10 m/s, or 36 km/h. With the marker the target stays
  // empty.
  if (const auto speed = valid_16(word_at(page, 4))) p.target_speed_kmh = *speed * 3.6 / 1000.0;
  p.target_spin_down_time_ms = valid_16(word_at(page, 6));
  return p;
}

Page encode_calibration_progress(const CalibrationProgress& p) {
  Page page{};
  page[0] = page_number::calibration_progress;
  page[1] = calibration_bits(p.zero_offset_pending, p.spin_down_pending);
  // Each condition is cut to two bits before its shift, so that neither can spill into the other.
  // The low four bits stay zero.
  page[2] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(p.temperature_condition) & 0x03) << 4 |
                                      (static_cast<std::uint8_t>(p.speed_condition) & 0x03) << 6);
  page[3] = temperature_raw(p.temperature_c);
  // Starts as the marker, which is what goes out when there is no target. Otherwise 36 km/h
  // becomes 10000, and the range is checked after rounding, so a result of 65535 is refused as
  // well.
  std::uint32_t speed = no_word;
  if (p.target_speed_kmh)
    speed = static_cast<std::uint32_t>(
        require_range(std::llround(*p.target_speed_kmh * 1000.0 / 3.6), 0, no_word - 1, "Target Speed (0.001 m/s)"));
  put_word_at(page, 4, speed);
  put_word_at(page, 6, raw_16(p.target_spin_down_time_ms, "Target Spin-Down Time (ms)"));
  return page;
}

}  // namespace tavrin::ble::codec::fec

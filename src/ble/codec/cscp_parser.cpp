/*
 * Turns speed and cadence notifications into records. A flags byte tells which counter samples
 * follow; their raw totals and event times are copied into the record, and a rate is added when
 * the counter yields a movement against an earlier sample. The decoder keeps both counters between
 * calls, so each sensor needs its own instance, fed in order of arrival.
 */
#include "ble/codec/cscp_parser.h"

#include "ble/codec/le_fields.h"

namespace tavrin::ble::codec {
namespace {

constexpr std::uint8_t WHEEL_REVOLUTION_DATA_PRESENT = 0x01;
constexpr std::uint8_t CRANK_REVOLUTION_DATA_PRESENT = 0x02;

// A sample is a revolution count followed by a 16-bit event time, which makes six bytes for the
// wheel and four for the crank.
RevolutionSample read_sample(std::span<const std::uint8_t> value, std::size_t pos, std::size_t revolutions_width) {
  return {read_le_or_zero(value, pos, revolutions_width),
          static_cast<std::uint16_t>(read_le_or_zero(value, pos + revolutions_width, 2))};
}

}  // namespace

Decoded<CscMeasurement> parse_csc_measurement(std::span<const std::uint8_t> value) {
  if (value.empty()) return Malformed{"CSC measurement is empty"};
  const std::uint8_t flags = value[0];
  Decoded<CscMeasurement> decoded(std::in_place);
  auto& m = *decoded;
  std::size_t pos = 1;
  if (flags & WHEEL_REVOLUTION_DATA_PRESENT) {
    m.wheel = read_sample(value, pos, 4);
    // Steps over the wheel sample (4 + 2 bytes): the crank sample starts at byte 7 behind it, but
    // at byte 1 when it comes alone.
    pos += 6;
  }
  if (flags & CRANK_REVOLUTION_DATA_PRESENT) m.crank = read_sample(value, pos, 2);
  return decoded;
}

Decoded<CscMeasurements> SpeedCadenceDecoder::decode(std::span<const std::uint8_t> value, std::int64_t ts) {
  const auto parsed = parse_csc_measurement(value);
  if (!parsed) return Malformed{parsed.reason()};
  const auto& m = *parsed;
  Decoded<CscMeasurements> decoded(std::in_place);
  auto& record = *decoded;
  record.ts = ts;
  if (m.wheel) {
    record.cumulativeWheelRevolutions = m.wheel->revolutions;
    record.lastWheelEvent = m.wheel->event;
    // Without a movement to work from, such as on a first sample, the raw counters are still
    // reported and the speed is left unset here.
    if (auto delta = wheel_.update(*m.wheel))
      record.speed = wheel_speed_kmh(*delta, wheel_circumference, EVENT_TICKS_PER_S);
  }
  if (m.crank) {
    record.cumulativeCrankRevolutions = m.crank->revolutions;
    record.lastCrankEvent = m.crank->event;
    if (auto delta = crank_.update(*m.crank)) record.cadence = crank_cadence_rpm(*delta, EVENT_TICKS_PER_S);
  }
  return decoded;
}

}  // namespace tavrin::ble::codec

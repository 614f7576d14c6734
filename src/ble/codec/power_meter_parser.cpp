/*
 * Extracts power and wheel data from a cycling power value, then derives speed by comparing the
 * wheel data with the previous sample. Parsing is stateless; the decoder's wheel_ carries the
 * history, so values must be passed in the order they arrived.
 */
#include "ble/codec/power_meter_parser.h"

#include "ble/codec/le_fields.h"

namespace tavrin::ble::codec {
namespace {

constexpr std::uint16_t PEDAL_POWER_BALANCE_PRESENT = 0x0001;
constexpr std::uint16_t ACCUMULATED_TORQUE_PRESENT = 0x0004;
constexpr std::uint16_t WHEEL_REVOLUTION_DATA_PRESENT = 0x0010;

}  // namespace

CyclingPowerMeasurement parse_cycling_power_measurement(std::span<const std::uint8_t> value) {
  const auto flags = static_cast<std::uint16_t>(read_le_or_zero(value, 0, 2));
  CyclingPowerMeasurement m;
  m.power = static_cast<std::int16_t>(read_le_or_zero(value, 2, 2));
  std::size_t pos = 4;
  // Skipped fields still shift the wheel data: with flags 0x0015 it starts at 4 + 1 + 2 = 7.
  if (flags & PEDAL_POWER_BALANCE_PRESENT) pos += 1;
  if (flags & ACCUMULATED_TORQUE_PRESENT) pos += 2;
  if (flags & WHEEL_REVOLUTION_DATA_PRESENT) {
    m.wheel = RevolutionSample{read_le_or_zero(value, pos, 4),
                               static_cast<std::uint16_t>(read_le_or_zero(value, pos + 4, 2))};
  }
  return m;
}

Decoded<CppMeasurements> PowerMeterDecoder::decode(std::span<const std::uint8_t> value, std::int64_t ts) {
  const auto m = parse_cycling_power_measurement(value);
  Decoded<CppMeasurements> decoded(std::in_place);
  auto& record = *decoded;
  record.ts = ts;
  record.power = m.power;
  if (m.wheel) {
    record.cumulativeWheelRevolutions = m.wheel->revolutions;
    record.lastWheelEvent = m.wheel->event;
    // The first wheel sample has no delta and leaves speed unset; a repeated event time gives a
    // delta of 0 ticks and a speed of 0.0.
    if (auto delta = wheel_.update(*m.wheel))
      record.speed = wheel_speed_kmh(*delta, wheel_circumference, WHEEL_EVENT_TICKS_PER_S);
  }
  return decoded;
}

}  // namespace tavrin::ble::codec

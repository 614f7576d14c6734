/*
 * Walks a heart rate value from front to back: the flags byte tells which fields follow, and pos
 * moves past each one as it is read, so the blocks must keep their order.
 */
#include "ble/codec/hrm_parser.h"

#include "ble/codec/le_fields.h"

namespace tavrin::ble::codec {
namespace {

constexpr std::uint8_t HEART_RATE_16_BIT = 0x01;
constexpr std::uint8_t SENSOR_CONTACT_DETECTED = 0x02;
constexpr std::uint8_t ENERGY_EXPENDED_PRESENT = 0x08;
constexpr std::uint8_t RR_INTERVALS_PRESENT = 0x10;

}  // namespace

Decoded<HrmMeasurements> parse_heart_rate_measurement(std::span<const std::uint8_t> value, std::int64_t ts) {
  if (value.empty()) return Malformed{"Heart rate measurement is empty"};
  const std::uint8_t flags = value[0];
  const bool wide_rate = flags & HEART_RATE_16_BIT;
  // Only the one-byte rate is checked, since value[pos] below needs that byte; a lone 01 passes
  // and gives a rate of 0.
  if (!wide_rate && value.size() < 2) return Malformed{"Heart rate measurement ends before its heart rate"};
  Decoded<HrmMeasurements> decoded(std::in_place);
  auto& record = *decoded;
  record.ts = ts;
  std::size_t pos = 1;
  if (wide_rate) {
    record.heartRate = read_le_or_zero(value, pos, 2);
    pos += 2;
  } else {
    record.heartRate = value[pos];
    pos += 1;
  }
  record.contactDetected = (flags & SENSOR_CONTACT_DETECTED) != 0;
  if (flags & ENERGY_EXPENDED_PRESENT) {
    record.energyExpended = read_le_or_zero(value, pos, 2);
    pos += 2;
  }
  if (flags & RR_INTERVALS_PRESENT) {
    // The list exists once the flag is set, even with no bytes left. A tail of 00 04 10 gives 1024
    // and 16, in raw units.
    auto& rr = record.rrIntervals.emplace();
    for (; pos < value.size(); pos += 2) rr.push_back(read_le_or_zero(value, pos, 2));
  }
  return decoded;
}

}  // namespace tavrin::ble::codec

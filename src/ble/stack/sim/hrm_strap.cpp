/*
 * Plays a chest strap that sends the rate set in heart_rate_bpm together with one beat interval
 * worked out from it, so the two agree.
 */
#include "ble/stack/sim/hrm_strap.h"

#include <algorithm>
#include <cmath>

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::stack::sim {
namespace {

constexpr std::uint8_t WORN_ON_CHEST = 0x01;  // Body Sensor Location

}  // namespace

HrmStrap::HrmStrap(std::string address, std::string name)
    : StreamingPeripheral(std::move(address), std::move(name), heart_rate::SERVICE_UUID, heart_rate::MEASUREMENT_UUID,
                          FixedValue{heart_rate::BODY_SENSOR_LOCATION_UUID, {WORN_ON_CHEST}}) {}

Bytes HrmStrap::next_value(double) {
  constexpr std::uint8_t CONTACT_SUPPORTED_AND_DETECTED = 0x06;
  constexpr std::uint8_t RR_INTERVALS_PRESENT = 0x10;
  // The lower limit keeps the division below from dividing by zero, the upper one fits the single
  // rate byte. 60 bpm gives an interval of 1024, and 1 bpm gives 61440, which still fits 16 bits.
  const int bpm = std::clamp(heart_rate_bpm, 1, 255);
  Bytes value{CONTACT_SUPPORTED_AND_DETECTED | RR_INTERVALS_PRESENT, static_cast<std::uint8_t>(bpm)};
  append_le16(value, static_cast<std::uint16_t>(std::lround(60.0 * 1024.0 / bpm)));  // 1/1024 s
  return value;
}

}  // namespace tavrin::ble::stack::sim

#include "ble/stack/sim/power_meter_peripheral.h"

#include <algorithm>
#include <cmath>

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::sim {
namespace {

constexpr std::uint8_t POWER_WHEEL_AND_CRANK = 0x0C;  // Cycling Power Feature: wheel and crank data

}  // namespace

PowerMeterPeripheral::PowerMeterPeripheral(std::string address, std::string name)
    : WheelCrankSensor(std::move(address), std::move(name), cycling_power::SERVICE_UUID,
                       cycling_power::MEASUREMENT_UUID,
                       FixedValue{cycling_power::FEATURE_UUID, {POWER_WHEEL_AND_CRANK, 0x00, 0x00, 0x00}}) {
  rider.free_power_w = 180.0;
}

Bytes PowerMeterPeripheral::next_value(double step_s) {
  constexpr std::uint16_t WHEEL_AND_CRANK_DATA_PRESENT = 0x0030;
  constexpr double WHEEL_TICKS_PER_S = 2048.0;
  turn(step_s);
  Bytes value;
  append_le16(value, WHEEL_AND_CRANK_DATA_PRESENT);
  const auto power = std::clamp<long long>(std::llround(rider.power_w()), -32768, 32767);
  append_le16(value, static_cast<std::uint16_t>(static_cast<std::int16_t>(power)));
  append_wheel_data(value, WHEEL_TICKS_PER_S);
  append_crank_data(value);
  return value;
}

}  // namespace tavrin::ble::sim

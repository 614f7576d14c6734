#include "ble/stack/sim/power_meter_peripheral.h"

#include <algorithm>

namespace tavrin::ble::sim {

PowerMeterPeripheral::PowerMeterPeripheral(std::string address, std::string name)
    : StreamingPeripheral(std::move(address), std::move(name), 0x1818, 0x2A63) {}

Bytes PowerMeterPeripheral::next_value(double step_s) {
  constexpr std::uint16_t WHEEL_AND_CRANK_DATA_PRESENT = 0x0030;
  wheel_.advance(step_s, speed_kmh / 3.6 / wheel_circumference_m);
  crank_.advance(step_s, cadence_rpm / 60.0);
  Bytes value;
  append_le16(value, WHEEL_AND_CRANK_DATA_PRESENT);
  append_le16(value, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(power_w, -32768, 32767))));
  append_le32(value, wheel_.revolutions());
  append_le16(value, wheel_.last_event(2048.0));
  append_le16(value, static_cast<std::uint16_t>(crank_.revolutions() & 0xFFFF));
  append_le16(value, crank_.last_event(1024.0));
  return value;
}

}  // namespace tavrin::ble::sim

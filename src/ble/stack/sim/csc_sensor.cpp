#include "ble/stack/sim/csc_sensor.h"

namespace tavrin::ble::sim {

CscSensor::CscSensor(std::string address, std::string name)
    : StreamingPeripheral(std::move(address), std::move(name), 0x1816, 0x2A5B) {}

Bytes CscSensor::next_value(double step_s) {
  constexpr std::uint8_t WHEEL_AND_CRANK_DATA_PRESENT = 0x03;
  constexpr double TICKS_PER_S = 1024.0;
  wheel_.advance(step_s, speed_kmh / 3.6 / wheel_circumference_m);
  crank_.advance(step_s, cadence_rpm / 60.0);
  Bytes value{WHEEL_AND_CRANK_DATA_PRESENT};
  append_le32(value, wheel_.revolutions());
  append_le16(value, wheel_.last_event(TICKS_PER_S));
  append_le16(value, static_cast<std::uint16_t>(crank_.revolutions() & 0xFFFF));
  append_le16(value, crank_.last_event(TICKS_PER_S));
  return value;
}

}  // namespace tavrin::ble::sim

/*
 * Builds a speed and cadence sensor's measurement on the wheel and crank base. Each round advances
 * the motion first, then appends wheel data and crank data behind the flags byte, in that order.
 */
#include "ble/stack/sim/csc_sensor.h"

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::stack::sim {
namespace {

constexpr std::uint8_t CSC_WHEEL_AND_CRANK = 0x03;  // CSC Feature: wheel and crank data

}  // namespace

CscSensor::CscSensor(std::string address, std::string name)
    : WheelCrankSensor(std::move(address), std::move(name), csc::SERVICE_UUID, csc::MEASUREMENT_UUID,
                       FixedValue{csc::FEATURE_UUID, {CSC_WHEEL_AND_CRANK, 0x00}}) {}

Bytes CscSensor::next_value(double step_s) {
  constexpr std::uint8_t WHEEL_AND_CRANK_DATA_PRESENT = 0x03;
  constexpr double WHEEL_TICKS_PER_S = 1024.0;
  turn(step_s);
  Bytes value{WHEEL_AND_CRANK_DATA_PRESENT};
  // The rate sets the unit of the event time: 1024 ticks a second, so half a second counts 512.
  append_wheel_data(value, WHEEL_TICKS_PER_S);
  append_crank_data(value);
  return value;
}

}  // namespace tavrin::ble::stack::sim

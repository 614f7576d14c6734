/*
 * Simulates a power meter on top of the wheel and crank sensor: streamed values carry power and
 * both counters, and a write to the control point can start a zero offset calibration. The outcome
 * of a request arrives as an indication, not as the result of the write, so the central must
 * subscribe to the control point first. A disconnect stops the calibration and clears the
 * subscription flag, so both start afresh on the next link.
 */
#include "ble/stack/sim/power_meter_peripheral.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ble/codec/cps_control_point.h"
#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::stack::sim {
namespace {

constexpr std::uint8_t POWER_WHEEL_AND_CRANK = 0x0C;  // Cycling Power Feature: wheel and crank data

}  // namespace

PowerMeterPeripheral::PowerMeterPeripheral(std::string address, std::string name)
    : WheelCrankSensor(std::move(address), std::move(name), cycling_power::SERVICE_UUID,
                       cycling_power::MEASUREMENT_UUID,
                       FixedValue{cycling_power::FEATURE_UUID, {POWER_WHEEL_AND_CRANK, 0x00, 0x00, 0x00}}) {
  rider.free_power_w = 180.0;
}

std::vector<std::string> PowerMeterPeripheral::characteristics() const {
  auto out = WheelCrankSensor::characteristics();
  out.push_back(cycling_power::CONTROL_POINT_UUID);
  return out;
}

void PowerMeterPeripheral::on_disconnected() {
  calibration.stop();
  indications_ = false;
  WheelCrankSensor::on_disconnected();
}

void PowerMeterPeripheral::on_subscribed(const std::string& characteristic) {
  if (characteristic == cycling_power::CONTROL_POINT_UUID) indications_ = true;
  // Passed on for either characteristic: the base starts its stream for the measurement one and
  // ignores the rest.
  WheelCrankSensor::on_subscribed(characteristic);
}

void PowerMeterPeripheral::indicate(Bytes value) { notify(cycling_power::CONTROL_POINT_UUID, std::move(value)); }

// The order of the checks decides which error the central sees: a malformed request sent before
// subscribing fails with 0xfd, not 0x0d. These errors are thrown into the central's write, while a
// readable request for another procedure lets the write succeed and is refused by indication.
net::awaitable<void> PowerMeterPeripheral::on_write(std::string characteristic, Bytes value, bool) {
  if (characteristic != cycling_power::CONTROL_POINT_UUID) co_return;
  // What BlueZ reports for the ATT errors "CCCD Improperly Configured" and
  // "Procedure Already In Progress".
  if (!indications_) throw std::runtime_error("Operation failed with ATT error: 0xfd");
  if (calibration.running()) throw std::runtime_error("Operation failed with ATT error: 0xfe");
  const auto op = codec::cps::decode_request(value);
  if (!op) throw std::runtime_error("Operation failed with ATT error: 0x0d");
  if (*op != static_cast<std::uint8_t>(codec::cps::OpCode::start_offset_compensation)) {
    indicate(codec::cps::encode_response({*op, static_cast<std::uint8_t>(codec::cps::ResultCode::op_code_not_supported)}));
    co_return;
  }
  // The calibration script is a member of this device, so a shared pointer kept in its callback
  // would make the device own itself.
  std::weak_ptr<PowerMeterPeripheral> weak =
      std::static_pointer_cast<PowerMeterPeripheral>(shared_from_this());
  calibration.start_zero_offset(co_await net::this_coro::executor, [weak, op = *op](const CalibrationScript::Report& r) {
    auto self = weak.lock();
    if (!self) return;
    // Begins as a failure, so a report other than done goes out as one, without the measured
    // offset.
    codec::cps::Response response{op, static_cast<std::uint8_t>(codec::cps::ResultCode::operation_failed)};
    if (r.what == CalibrationScript::Report::What::done) {
      response.result_code = static_cast<std::uint8_t>(codec::cps::ResultCode::success);
      response.offset = MEASURED_OFFSET;
    }
    self->indicate(codec::cps::encode_response(response));
  });
}

Bytes PowerMeterPeripheral::next_value(double step_s) {
  constexpr std::uint16_t WHEEL_AND_CRANK_DATA_PRESENT = 0x0030;
  constexpr double WHEEL_TICKS_PER_S = 2048.0;
  // Must come before the append calls, which read the counters that this updates. The finished
  // value is 14 bytes: flags 2, power 2, wheel 6, crank 4.
  turn(step_s);
  Bytes value;
  append_le16(value, WHEEL_AND_CRANK_DATA_PRESENT);
  // Call next_sample() once per value, as each call uses up a glitch sample. The field is a signed
  // 16-bit number, so a glitch of 40000 W goes out as 32767 and does not wrap to a negative power.
  const auto power = std::clamp<long long>(std::llround(rider.next_sample().power_w), -32768, 32767);
  append_le16(value, static_cast<std::uint16_t>(static_cast<std::int16_t>(power)));
  append_wheel_data(value, WHEEL_TICKS_PER_S);
  append_crank_data(value);
  return value;
}

}  // namespace tavrin::ble::stack::sim

/*
 * Presents a power meter through the trainer interface by wrapping a PowerMeter and converting
 * each of its records. The meter is created in start_notifications, so calibration() returns null
 * before that call. The target commands write a debug line and finish without using the client,
 * while spin_down throws.
 */
#include "ble/drivers/power_meter_adapter.h"

#include <stdexcept>

#include "ble/drivers/trainer_log.h"

namespace tavrin::ble::drivers {

PowerMeterAdapter::PowerMeterAdapter(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback)
    : client_(std::move(client)), measurement_callback_(std::move(measurement_callback)) {
  // Reads the address through client_ because the parameter has been moved from; the client must
  // not be null.
  trainer_log().info("PowerMeterAdapter created for {}", client_->address());
}

TrainerMeasurements PowerMeterAdapter::to_trainer_measurements(const CppMeasurements& m) {
  // Only the three fields below are copied; the rest, cadence among them, keep their defaults.
  TrainerMeasurements out;
  out.ts = m.ts;
  out.power = m.power;
  out.speed = m.speed;
  return out;
}

net::awaitable<void> PowerMeterAdapter::start_notifications() {
  // The meter's handler may outlive this adapter (the client keeps it), so
  // it holds its own copy of the callback rather than the adapter.
  meter_ = std::make_shared<PowerMeter>(client_, [callback = measurement_callback_](const CppMeasurements& m) {
    callback(to_trainer_measurements(m));
  });
  // meter_ is assigned before this wait and stays set if the subscription fails.
  co_await meter_->start_notifications();
  trainer_log().info("PowerMeterAdapter notifications started for {}", client_->address());
}

net::awaitable<void> PowerMeterAdapter::set_target_power(int) {
  trainer_log().debug("PowerMeterAdapter: set_target_power ignored (read-only device)");
  co_return;
}

net::awaitable<void> PowerMeterAdapter::set_target_resistance(int) {
  trainer_log().debug("PowerMeterAdapter: set_target_resistance ignored (read-only device)");
  co_return;
}

net::awaitable<void> PowerMeterAdapter::set_simulation_params(SimulationParams) {
  trainer_log().debug("PowerMeterAdapter: set_simulation_params ignored (read-only device)");
  co_return;
}

net::awaitable<void> PowerMeterAdapter::set_target_incline(int) {
  trainer_log().debug("PowerMeterAdapter: set_target_incline ignored (read-only device)");
  co_return;
}

net::awaitable<void> PowerMeterAdapter::spin_down() {
  throw std::runtime_error("Spin down is not offered by a read-only power meter");
  // Never reached, but it makes this function a coroutine, so the exception travels through the
  // awaitable.
  co_return;
}

}  // namespace tavrin::ble::drivers

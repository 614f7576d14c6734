#pragma once
#include <memory>

#include "ble/drivers/power_meter.h"
#include "ble/drivers/trainer.h"

namespace tavrin::ble::drivers {

// A Cycling Power device taken as a read-only trainer: its power and speed
// become TrainerMeasurements, and every trainer command is accepted without
// anything being sent. Logs on "tavrin.ble.trainer".
class PowerMeterAdapter final : public DeviceController, public TrainerControlInterface {
 public:
  PowerMeterAdapter(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback);

  // Starts the meter; a failure of the meter (which logs its own line)
  // passes through.
  net::awaitable<void> start_notifications() override;
  bool has_stop() const override { return true; }
  TrainerControlInterface* trainer() override { return this; }
  // The meter's zero offset, once it has started.
  Calibratable* calibration() override { return meter_.get(); }

  TrainerCapabilities capabilities() const override { return power_meter_capabilities(); }
  net::awaitable<void> acquire_control() override { co_return; }
  net::awaitable<void> set_target_power(int watts) override;
  net::awaitable<void> set_target_resistance(int level) override;
  net::awaitable<void> set_simulation_params(SimulationParams params) override;
  net::awaitable<void> set_target_incline(int inclination) override;
  net::awaitable<void> stop() override { co_return; }
  net::awaitable<void> pause() override { co_return; }
  net::awaitable<void> reset() override { co_return; }
  bool has_spin_down() const override { return false; }
  net::awaitable<void> spin_down() override;
  net::awaitable<Json> get_supported_power_range() override { co_return nullptr; }
  net::awaitable<Json> get_supported_resistance_range() override { co_return nullptr; }
  net::awaitable<Json> get_features() override { co_return nullptr; }

  // The meter's record as a trainer record: time, power and speed.
  static TrainerMeasurements to_trainer_measurements(const CppMeasurements& m);

 private:
  std::shared_ptr<stack::Client> client_;
  TrainerCallback measurement_callback_;
  std::shared_ptr<PowerMeter> meter_;
};

}  // namespace tavrin::ble::drivers

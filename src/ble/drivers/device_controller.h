#pragma once
#include <optional>

#include "ble/drivers/calibration.h"
#include "ble/drivers/trainer_capabilities.h"
#include "ble/drivers/trainer_events.h"
#include "core/util/json.h"
#include "core/util/net.h"

namespace tavrin::ble::drivers {

class TrainerControlInterface;

// What every entry of the manager's `controllers` map offers: a driver of a
// connected device, or a simulated device. Runs on the BLE loop.
class DeviceController {
 public:
  virtual ~DeviceController() = default;

  // Starts the flow of records into the callback the driver was made with;
  // returns once the flow is set up.
  virtual net::awaitable<void> start_notifications() = 0;

  // `stop` is optional: ask has_stop() before calling it.
  virtual bool has_stop() const { return false; }
  virtual net::awaitable<void> stop() { co_return; }

  // The trainer command set, or null for a device that takes no commands.
  virtual TrainerControlInterface* trainer() { return nullptr; }

  // The calibrations, or null for a device that has none.
  virtual Calibratable* calibration() { return nullptr; }

  // The simulated trainer's simulation-parameter log as a JSON array of
  // {"timestamp", "wind_mps", "grade_pct", "crr", "cw"}, oldest first, or
  // nothing for a controller that keeps no such log. Any thread.
  virtual std::optional<Json> simulation_params_log() const { return std::nullopt; }
};

// Simulation parameters of a slope command. An absent value takes the
// driver's own default (the trainer controller's 0, 0, 4, 51 in the units of
// FTMS; the simulated trainer's 0.0, 0.0, 0.005, 0.35).
struct SimulationParams {
  std::optional<double> wind_speed;  // 0.001 m/s
  std::optional<double> grade;       // 0.01 %
  std::optional<double> crr;         // 0.0001
  std::optional<double> cw;          // 0.01 kg/m
  // Rider and bike, for a trainer whose protocol carries them: FE-C's User
  // Configuration page. FTMS has no such field; its trainers simulate with
  // a mass of their own.
  std::optional<codec::fec::UserConfiguration> user{};
};

// The trainer command set. Every operation runs on the BLE loop.
class TrainerControlInterface {
 public:
  virtual ~TrainerControlInterface() = default;

  // What the trainer takes in each mode. Settled before the driver is
  // registered with the manager and unchanged after, so any thread may ask.
  virtual TrainerCapabilities capabilities() const = 0;
  // Reads the capabilities from the trainer, with a bounded wait; what the
  // trainer does not answer keeps the protocol's defaults. The manager runs
  // it once, after the driver has started and before it counts as ready.
  virtual net::awaitable<void> read_capabilities() { co_return; }
  // Where what the trainer reports of itself goes (stops, control lost,
  // targets it set, its training status). Set before the first command;
  // statuses from before this link's first command are a replay of old ones
  // and are not reported.
  virtual void set_event_handler(TrainerEventHandler) {}

  virtual net::awaitable<void> acquire_control() = 0;
  virtual net::awaitable<void> set_target_power(int watts) = 0;
  virtual net::awaitable<void> set_target_resistance(int level) = 0;
  virtual net::awaitable<void> set_simulation_params(SimulationParams params) = 0;
  virtual net::awaitable<void> set_target_incline(int inclination) = 0;  // 0.1 %
  virtual net::awaitable<void> stop() = 0;
  virtual net::awaitable<void> pause() = 0;
  virtual net::awaitable<void> reset() = 0;
  // Not offered by every trainer: ask has_spin_down() first.
  virtual bool has_spin_down() const { return true; }
  virtual net::awaitable<void> spin_down() = 0;
  // Null when the trainer does not tell.
  virtual net::awaitable<Json> get_supported_power_range() = 0;
  virtual net::awaitable<Json> get_supported_resistance_range() = 0;
  virtual net::awaitable<Json> get_features() = 0;
};

}  // namespace tavrin::ble::drivers

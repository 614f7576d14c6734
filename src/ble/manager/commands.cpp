/*
 * Sends targets to a trainer and adds or removes the simulated devices. A target is turned into
 * whole units, waits for a connect still under way, is refused during a calibration, and is
 * clamped to the trainer's range before _send_target passes it on. After a success the value that
 * was sent is kept in trainer_targets_ for some protocols; mutex_ guards that map and is not held
 * across a co_await. Adding a simulated device stops the one it replaces, registers the new
 * driver, starts it and then saves its row.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "ble/simulated/fake_trainer.h"
#include "core/metrics.h"
#include "core/runtime/settle.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::logger;

namespace {

// Truncation toward zero, refusing what an int cannot hold rather than
// sending the trainer an undefined value.
int truncate_to_int(double value, const char* what) {
  // Truncating before the range test lets 2147483647.9 pass as 2147483647, while 2147483648 is
  // refused. NaN and the infinities survive trunc and are caught by isfinite; casting any of these
  // unchecked would be undefined behaviour.
  const double truncated = std::trunc(value);
  if (!std::isfinite(truncated) || truncated < std::numeric_limits<int>::min() ||
      truncated > std::numeric_limits<int>::max())
    throw std::invalid_argument(fmt::format("{} out of range: {}", what, value));
  return static_cast<int>(truncated);
}

using support::SimulatedDevice;

// Saves the simulated device's store row and answers its entry.
ListedDevice saved_and_added(const storage::DeviceStorage& storage, const SimulatedDevice& device) {
  storage.submit({support::saved_row(device.id, device.name, device.type)});
  return ListedDevice{device.id, device.name, std::string(device_type_name(device.type)), true};
}

}  // namespace

// Throws instead of answering null, with different messages for a device that has no driver yet
// and for one whose driver is not a trainer. trainer_capabilities makes the same two tests but
// answers nullopt.
std::shared_ptr<drivers::TrainerControlInterface> BLEDeviceManager::_trainer_for(const std::string& device_id) const {
  auto driver = controller(device_id);
  if (!driver) throw std::runtime_error(fmt::format("Trainer {} not connected / not ready", device_id));
  auto* trainer = driver->trainer();
  if (!trainer) throw std::runtime_error(fmt::format("Device {} is not a trainer and takes no trainer commands", device_id));
  // Shares the driver's ownership, so that a drop during the command does
  // not pull the object from under it.
  return {std::move(driver), trainer};
}

// Returns once the connect has ended, whether or not it worked: SettingUp sets its event on
// failure too. The caller has to look the controller up again afterwards.
net::awaitable<void> BLEDeviceManager::_until_set_up(std::string device_id) {
  if (const auto turn = turns_.find(device_id); turn != turns_.end() && turn->second->connect) {
    // Copied out of the map, because the entry may be gone by the time this coroutine resumes.
    const auto task = turn->second->connect->task;
    co_await task->wait();
  }
  if (const auto found = set_up_.find(device_id); found != set_up_.end()) {
    // SettingUp's destructor erases this entry before it sets the event, so the local copy keeps
    // the event alive for the wait.
    const auto done = found->second;
    co_await done->wait();
  }
}

std::optional<drivers::TrainerCapabilities> BLEDeviceManager::trainer_capabilities(const std::string& device_id) const {
  auto driver = controller(device_id);
  auto* trainer = driver ? driver->trainer() : nullptr;
  if (!trainer) return std::nullopt;
  return trainer->capabilities();
}

namespace {

const char* value_name(drivers::TrainerMode mode) {
  return mode == drivers::TrainerMode::erg          ? "Power value"
         : mode == drivers::TrainerMode::resistance ? "Resistance level"
                                                : "Grade";
}

// Slope travels in hundredths, so a grade of 2.5 is 250 units. The other modes use the value
// itself as the unit.
double units_per_value(drivers::TrainerMode mode) { return mode == drivers::TrainerMode::slope ? 100.0 : 1.0; }

}  // namespace

net::awaitable<TrainerCommandResult> BLEDeviceManager::command_trainer(std::string device_id, drivers::TrainerMode mode,
                                                                       double value, drivers::SimulationParams physics) {
  // Scaling comes before truncation, so a slope keeps two decimals: -1.239 becomes -123.9 and is
  // sent as -123. A resistance level of 7.9 becomes 7.
  const int units = truncate_to_int(value * units_per_value(mode), value_name(mode));
  co_return co_await command_trainer_units(std::move(device_id), mode, units, physics);
}

// Takes the target already in units and answers the value actually sent. A refusal thrown before
// the counters are fetched is not counted as a command or as a failure.
net::awaitable<TrainerCommandResult> BLEDeviceManager::command_trainer_units(std::string device_id,
                                                                             drivers::TrainerMode mode, int requested,
                                                                             drivers::SimulationParams physics) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // A trainer that is connecting takes the command once it is ready, within
  // the command's own time limit.
  if (!controller(device_id)) co_await _until_set_up(device_id);
  // Looked up after the wait, so a connect that failed ends here with an exception. The pointer is
  // held to the end of the command because _send_target takes the trainer by reference.
  auto trainer = _trainer_for(device_id);
  // A spin-down ends when the trainer sees another target: nothing goes out
  // until the calibration has ended.
  if (_calibrating(device_id))
    throw CalibrationRefused(fmt::format("Trainer {} is calibrating; try again once it has finished", device_id));
  const double scale = units_per_value(mode);
  const char* what = value_name(mode);
  const auto capabilities = trainer->capabilities();
  const auto& range = capabilities.range(mode);
  // A trainer with the power_meter protocol gets past this test even for an unsupported mode. If
  // its driver then throws, that is counted as a failed command.
  if (!range.supported && capabilities.protocol != drivers::TrainerProtocol::power_meter)
    throw drivers::ModeNotSupported(device_id, mode);
  // The range is in values, as the warning below shows by printing its limits beside requested /
  // scale. The request is in units, so clamp_to is given the scale as well.
  const auto sent = drivers::clamp_to(range, requested, scale);
  const int units = static_cast<int>(sent.units);
  if (sent.clamped)
    logger().warn("{} {} for {} is outside the trainer's range ({} to {}); sending {}", what, requested / scale,
                  device_id, range.min.value_or(0), range.max.value_or(0), units / scale);

  const auto counters = metrics::registry().trainers.get(device_id);
  counters->commands.add();
  const auto started = std::chrono::steady_clock::now();
  const auto took_s = [started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // A failed command is counted and timed too, so the latency figures cover both outcomes. The
  // exception goes on to the caller, and the steps after the try block are skipped.
  try {
    co_await _send_target(*trainer, mode, units, physics);
  } catch (...) {
    counters->command_failures.add();
    counters->command_latency.observe(took_s());
    throw;
  }
  counters->command_latency.observe(took_s());
  _rider_took_over(device_id);
  if (capabilities.protocol == drivers::TrainerProtocol::ftms || capabilities.protocol == drivers::TrainerProtocol::fec) {
    std::lock_guard lock(mutex_);
    // Keeps the clamped value, not the requested one: 250 slope units are stored as 2.5. The
    // physics are the caller's own, since _send_target writes the grade into its copy; the
    // target's grade is in the value.
    trainer_targets_[device_id] = TrainerTarget{mode, units / scale, physics};
  }
  co_return TrainerCommandResult{units / scale, sent.clamped};
}

net::awaitable<void> BLEDeviceManager::_send_target(drivers::TrainerControlInterface& trainer, drivers::TrainerMode mode,
                                                    int units, drivers::SimulationParams physics) {
  // Control is acquired before every target. If that throws, no target goes out.
  co_await trainer.acquire_control();
  switch (mode) {
    case drivers::TrainerMode::erg:
      co_await trainer.set_target_power(units);
      break;
    case drivers::TrainerMode::resistance:
      co_await trainer.set_target_resistance(units);
      break;
    case drivers::TrainerMode::slope: {
      // The parameter is a copy, so the caller's physics stay as they were. The grade here is in
      // hundredths.
      physics.grade = units;
      co_await trainer.set_simulation_params(physics);
      break;
    }
  }
}

void BLEDeviceManager::set_restore_intent(RestoreIntent intent) {
  std::lock_guard lock(mutex_);
  restore_intent_ = std::move(intent);
}

// Answers a copy, so the caller holds nothing that points into the map once the lock is released.
std::optional<TrainerTarget> BLEDeviceManager::trainer_target(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = trainer_targets_.find(device_id); it != trainer_targets_.end()) return it->second;
  return std::nullopt;
}

void BLEDeviceManager::forget_trainer_target(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  trainer_targets_.erase(device_id);
}

// Drops the command's result, so a clamped target shows only in the log. Refusals and driver
// errors still reach the caller, here and in the two setters below.
net::awaitable<void> BLEDeviceManager::set_trainer_target_power(std::string device_id, int watts) {
  co_await command_trainer(std::move(device_id), drivers::TrainerMode::erg, watts);
}

net::awaitable<void> BLEDeviceManager::set_trainer_resistance(std::string device_id, double level) {
  co_await command_trainer(std::move(device_id), drivers::TrainerMode::resistance, level);
}

net::awaitable<void> BLEDeviceManager::set_trainer_slope(std::string device_id, double grade) {
  co_await command_trainer(std::move(device_id), drivers::TrainerMode::slope, grade);
}

// Does nothing when there is no old driver or it has no stop. settle hands back the outcome
// instead of throwing, which lets the two kinds of failure be told apart.
net::awaitable<void> BLEDeviceManager::_stop_replaced(std::shared_ptr<drivers::DeviceController> old) {
  if (!old || !old->has_stop()) co_return;
  const auto stopped = co_await runtime::settle(old->stop());
  // The old object is being replaced: its failing stop does not matter, a
  // cancellation of this operation does.
  if (stopped.stopped) std::rethrow_exception(stopped.failure);
}

net::awaitable<ListedDevice> BLEDeviceManager::add_fake_trainer(std::string mode, double power) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // Checked before the running trainer is touched: a bad mode changes nothing.
  simulated::FakeTrainerOptions options;
  options.mode = simulated::parse_fake_trainer_mode(mode);
  options.steady_power = power;
  co_await _stop_replaced(controller(FAKE_TRAINER_ID));
  auto trainer =
      std::make_shared<simulated::FakeTrainer>(executor(), _record_callback<TrainerMeasurements>(FAKE_TRAINER_ID), options);
  // Registered before it starts, so the id already leads to the new driver while
  // start_notifications is running.
  _register_controller(FAKE_TRAINER_ID, trainer);
  co_await trainer->start_notifications();
  // Reached only when the start succeeded, so a failed start submits no row.
  auto answer = saved_and_added(*storage_, support::SIMULATED_TRAINER);
  logger().info("FakeTrainer registered and started");
  co_return answer;
}

net::awaitable<ListedDevice> BLEDeviceManager::add_fake_hrm(int base_hr) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  co_await _stop_replaced(controller(FAKE_HRM_ID));
  // Looked up after the wait above, so it is the trainer registered now. The cast gives null when
  // there is none, and a trainer added later is not the one handed over here.
  auto linked = std::dynamic_pointer_cast<simulated::FakeTrainer>(controller(FAKE_TRAINER_ID));
  auto hrm = std::make_shared<simulated::FakeHRM>(executor(), _record_callback<HrmMeasurements>(FAKE_HRM_ID), base_hr,
                                            std::move(linked));
  _register_controller(FAKE_HRM_ID, hrm);
  co_await hrm->start_notifications();
  auto answer = saved_and_added(*storage_, support::SIMULATED_HRM);
  logger().info("FakeHRM registered and started");
  co_return answer;
}

net::awaitable<void> BLEDeviceManager::_remove_fake(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // Taken out of the map first, so nobody finds the driver by its id while it is stopping.
  auto removed = _take_controller(device_id);
  if (removed && removed->has_stop()) co_await removed->stop();
  // Cleared after the stop, so that a measurement recorded while stopping does not stay behind.
  // The lock is taken only now because the stop suspends.
  std::lock_guard lock(mutex_);
  measurements_.erase(device_id);
  last_data_at_.erase(device_id);
}

net::awaitable<void> BLEDeviceManager::remove_fake_trainer() {
  co_await _remove_fake(FAKE_TRAINER_ID);
  logger().info("FakeTrainer removed");
}

net::awaitable<void> BLEDeviceManager::remove_fake_hrm() { co_await _remove_fake(FAKE_HRM_ID); }

}  // namespace tavrin::ble::manager

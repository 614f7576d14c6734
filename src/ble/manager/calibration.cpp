// A calibration of one device as one task on the loop: started by the
// rider, reported step by step, bounded by its deadline, ended by the
// device, the rider, a disconnect or a lost link; and what a trainer says
// of itself meanwhile.
#include <algorithm>

#include <fmt/format.h>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/settle.h"
#include "core/runtime/within.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::describe;
using support::logger;

namespace {

std::string kinds_text(const std::vector<drivers::CalibrationKind>& kinds) {
  if (kinds.empty()) return "none";
  std::string out;
  for (const auto kind : kinds) {
    if (!out.empty()) out += ", ";
    out += drivers::calibration_kind_name(kind);
  }
  return out;
}

storage::CalibrationRecord record_of(const CalibrationState& state) {
  storage::CalibrationRecord record{state.device_id, drivers::calibration_kind_name(state.kind), storage::DeviceStorage::now()};
  // Without a result the measured fields stay as the record's constructor left them.
  if (state.result) {
    record.spin_down_time_ms = state.result->spin_down_time_ms;
    record.zero_offset = state.result->zero_offset;
    record.temperature_c = state.result->temperature_c;
  }
  return record;
}

}  // namespace

// Empty both for a device without a controller and for a driver that cannot calibrate, so
// start_calibration refuses either with the same check.
std::vector<drivers::CalibrationKind> BLEDeviceManager::calibration_kinds(const std::string& device_id) const {
  const auto driver = controller(device_id);
  auto* calibratable = driver ? driver->calibration() : nullptr;
  if (!calibratable) return {};
  return calibratable->calibration_kinds();
}

// Until its end is published: a client that hears it may start the next
// run at once, while the task is still returning.
bool BLEDeviceManager::_calibrating(const std::string& device_id) const {
  // The mutex taken below covers calibration_states_ but not calibrations_, so this must be called
  // on the loop.
  const auto running = calibrations_.find(device_id);
  if (running == calibrations_.end() || running->second.task->done()) return false;
  std::lock_guard lock(mutex_);
  const auto state = calibration_states_.find(device_id);
  if (state == calibration_states_.end()) return false;
  const auto phase = state->second.step.phase;
  return phase != drivers::CalibrationPhase::done && phase != drivers::CalibrationPhase::failed &&
         phase != drivers::CalibrationPhase::cancelled;
}

// Returns as soon as the task is spawned; how the run goes is told through the calibration
// listener. Throws when the device has no controller, when the driver doesn't offer `kind`, or
// when a run is already under way, and in each case before anything is published.
net::awaitable<void> BLEDeviceManager::start_calibration(std::string device_id, drivers::CalibrationKind kind,
                                                         double timeout_s) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  if (!controller(device_id)) co_await _until_set_up(device_id);
  // Looked up again because the wait may have ended without a controller. The shared pointer then
  // keeps this driver alive for the task, even if the device gets another one meanwhile.
  auto driver = controller(device_id);
  if (!driver) throw std::runtime_error(fmt::format("Device {} not connected / not ready", device_id));
  const auto kinds = calibration_kinds(device_id);
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    throw CalibrationRefused(fmt::format("Device {} offers no {} calibration (it offers: {})", device_id,
                                         drivers::calibration_kind_name(kind), kinds_text(kinds)));
  // Nothing is awaited between this check and the new entry in calibrations_, so two starts on the
  // loop cannot both get past it.
  if (_calibrating(device_id))
    throw CalibrationRefused(fmt::format("A calibration of {} is already running", device_id));

  CalibrationState state{device_id, kind};
  state.started_at = runtime::wall_time();
  // Must come before the task is spawned: _calibrate reads its first state back with at(), which
  // throws when there is none.
  _publish_calibration(state);
  logger().info("Calibration ({}) of {} started", drivers::calibration_kind_name(kind), device_id);
  // A fresh entry also drops the `ended_by` and `end_failed` of the last run, which would
  // otherwise be taken for the end of this one.
  calibrations_[device_id] = RunningCalibration{runtime::Task::spawn(
      executor(), "calibration " + device_id,
      [this, device_id, kind, timeout_s, driver](runtime::Task&) -> net::awaitable<void> {
        co_await _calibrate(device_id, kind, timeout_s, driver);
      })};
}

// Runs the driver's calibration within `timeout_s`, turns its outcome into one final phase, gives
// the trainer its target back and publishes the end. `state` is the task's working copy; each
// publication stores it whole.
net::awaitable<void> BLEDeviceManager::_calibrate(std::string device_id, drivers::CalibrationKind kind, double timeout_s,
                                                  std::shared_ptr<drivers::DeviceController> driver) {
  CalibrationState state;
  {
    std::lock_guard lock(mutex_);
    state = calibration_states_.at(device_id);
  }
  drivers::CalibrationProgress progress = [this, &state](const drivers::CalibrationStep& step) {
    // A driver may report the same step repeatedly; listeners hear of it once.
    if (step == state.step) return;
    state.step = step;
    _publish_calibration(state);
  };
  drivers::CalibrationResult result;
  runtime::Task::Body body = [&](runtime::Task&) -> net::awaitable<void> {
    drivers::CalibrationProgress report = progress;
    // calibration() needs no null check: start_calibration found `kind` among the driver's kinds,
    // and that list is empty without it.
    result = co_await driver->calibration()->calibrate(kind, std::move(report));
  };
  // Starts false, so a stop and a failure have to be tested before the timeout below, or they
  // would be reported as one.
  bool in_time = false;
  const std::string name = "calibration run " + device_id;
  const auto ran =
      co_await runtime::settle(runtime::run_within(runtime::Seconds(timeout_s), name, std::move(body)), in_time);

  // Read before the end is published, since a client that hears the end may start a new run, which
  // overwrites this entry.
  const auto& running = calibrations_[device_id];
  if (ran.stopped) {
    // A cancel by the rider passes `end_failed` as false and ends as cancelled; a caller of
    // _end_calibration that passes true makes it failed. `ended_by` is empty when the task was
    // cancelled by other means, hence the general text.
    state.step.phase = running.end_failed ? drivers::CalibrationPhase::failed : drivers::CalibrationPhase::cancelled;
    state.reason = running.ended_by.empty() ? std::string("The calibration was cancelled") : running.ended_by;
    // What follows must run even though this task was asked to stop.
    co_await net::this_coro::reset_cancellation_state();
  } else if (ran.failed()) {
    state.step.phase = drivers::CalibrationPhase::failed;
    state.reason = describe(ran.failure);
  } else if (!in_time) {
    state.step.phase = drivers::CalibrationPhase::failed;
    state.reason = fmt::format("The device did not finish the calibration within {:.0f} s", timeout_s);
  } else {
    state.step.phase = drivers::CalibrationPhase::done;
    state.result = result;
    // Only a finished calibration is stored; failed and cancelled runs are published but leave no
    // record.
    storage_->submit({storage::RecordCalibration{record_of(state)}});
  }
  // The trainer gets the rider's target back before the end is told, so
  // that a client that hears it finds the trainer as it was, and may start
  // the next run at once. Not when the trainer is gone, or another driver
  // has taken its place.
  auto* trainer = driver->trainer();
  if (trainer && controller(device_id) == driver) {
    // Settled rather than awaited directly, so that a failed restore is logged and the end below
    // is still published. It doesn't change the calibration's own outcome.
    const auto restored = co_await runtime::settle(_restore_target(*trainer, device_id));
    if (restored.failed() && !restored.stopped)
      logger().warn("After the calibration of {}: {}", device_id, describe(restored.failure));
  }
  logger().info("Calibration ({}) of {} ended: {}{}", drivers::calibration_kind_name(kind), device_id,
                drivers::calibration_phase_name(state.step.phase), state.reason ? " (" + *state.reason + ")" : "");
  _publish_calibration(state);
}

// Returns after the task has ended. True means that a run was under way, not that it ended as
// cancelled: when the cancel comes during the restore of the target, the phase is already decided
// and stays.
net::awaitable<bool> BLEDeviceManager::cancel_calibration(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  if (!_calibrating(device_id)) co_return false;
  // Held as a copy because the entry may belong to a new run by the time the wait is over.
  const auto task = calibrations_[device_id].task;
  _end_calibration(device_id, "Cancelled by the rider", false);
  co_await task->wait();
  co_return true;
}

void BLEDeviceManager::_end_calibration(const std::string& device_id, std::string reason, bool failed) {
  if (!_calibrating(device_id)) return;
  auto& running = calibrations_[device_id];
  // The first reason wins: if the rider cancels and the link is then lost, the run still ends as
  // "Cancelled by the rider".
  if (running.ended_by.empty()) {
    running.ended_by = std::move(reason);
    running.end_failed = failed;
  }
  running.task->cancel();
}

// The state is stored before the listener hears it, so a listener that asks for
// calibration_states() finds this one there. The listener is copied under the lock and called
// outside it, because such a call takes the same mutex.
void BLEDeviceManager::_publish_calibration(const CalibrationState& state) {
  std::function<void(const CalibrationState&)> listener;
  {
    std::lock_guard lock(mutex_);
    calibration_states_.insert_or_assign(state.device_id, state);
    listener = calibration_listener_;
  }
  if (listener) listener(state);
}

std::vector<CalibrationState> BLEDeviceManager::calibration_states() const {
  std::lock_guard lock(mutex_);
  std::vector<CalibrationState> out;
  // Ended runs are included: a device's last state stays until its next run replaces it.
  for (const auto& [id, state] : calibration_states_) out.push_back(state);
  return out;
}

void BLEDeviceManager::on_calibration_change(std::function<void(const CalibrationState&)> listener) {
  std::lock_guard lock(mutex_);
  calibration_listener_ = std::move(listener);
}

// Absent until the trainer has reported its first event.
std::optional<TrainerStatus> BLEDeviceManager::trainer_status(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  if (const auto found = trainer_statuses_.find(device_id); found != trainer_statuses_.end()) return found->second;
  return std::nullopt;
}

void BLEDeviceManager::on_trainer_event(std::function<void(const std::string&, const drivers::TrainerEvent&)> listener) {
  std::lock_guard lock(mutex_);
  trainer_event_listener_ = std::move(listener);
}

void BLEDeviceManager::_on_trainer_event(const std::string& device_id, const drivers::TrainerEvent& event) {
  std::function<void(const std::string&, const drivers::TrainerEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    auto& status = trainer_statuses_[device_id];
    // A training status is kept apart so that it doesn't displace the last real event and its
    // time.
    if (event.kind == drivers::TrainerEventKind::training_status) {
      status.training_status = event.training_status;
    } else {
      status.last_event = event;
      status.last_event_at = runtime::wall_time();
    }
    // Only a stop, a pause or the safety key sets the flag, and only a start clears it here; a
    // reset or a target change between them leaves it as it was.
    if (drivers::stops_the_ride(event.kind)) status.stopped_by_rider = true;
    if (event.kind == drivers::TrainerEventKind::started_by_user) status.stopped_by_rider = false;
    listener = trainer_event_listener_;
  }
  if (event.kind != drivers::TrainerEventKind::training_status)
    logger().info("Trainer {} reported: {}", device_id, event.description);
  if (listener) listener(device_id, event);
}

void BLEDeviceManager::_rider_took_over(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  // Searched with find, not [], so that a trainer that has reported nothing doesn't get an empty
  // status.
  if (const auto found = trainer_statuses_.find(device_id); found != trainer_statuses_.end())
    found->second.stopped_by_rider = false;
}

}  // namespace tavrin::ble::manager

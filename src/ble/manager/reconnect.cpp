/*
 * Brings marked devices back to a connection with one recorded task per device type, and sends a
 * trainer its target again. A task reads the auto_connect marks from storage, leaves out what is
 * already connected, and tries the rest in passes with growing pauses. Progress goes into
 * reconnect_status_, which is changed under mutex_, while the entry points that start or cancel
 * tasks assert the loop thread before touching reconnect_tasks_. Cancelling takes a task out of
 * that map first, so a successor can be recorded while the old one is still winding down.
 */
#include <algorithm>
#include <cmath>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/metrics.h"
#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/settle.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::describe;
using support::logger;

namespace {

// The pause before each pass: the first uses the task's initial delay.
double pause_before_pass(int pass, double initial_delay) {
  // With an initial delay of 0 the passes wait 0, 2, 5, 15 and then 30 seconds each, counted from
  // the end of the pass before. The number of passes has no limit here.
  switch (pass) {
    case 1: return initial_delay;
    case 2: return 2.0;
    case 3: return 5.0;
    case 4: return 15.0;
    default: return 30.0;
  }
}

std::optional<std::string> last_error_of(const std::optional<ReconnectStatus>& status) {
  return status ? status->last_error : std::nullopt;
}

}  // namespace

// An existing entry is replaced whole, so a caller that wants to keep its last error has to read
// it beforehand.
void BLEDeviceManager::_set_reconnect_status(ReconnectStatus status) {
  const std::string id = status.id;  // the status itself is moved in
  std::lock_guard lock(mutex_);
  reconnect_status_.set(id, std::move(status));
}

void BLEDeviceManager::_remove_reconnect_status(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  reconnect_status_.take(device_id);
}

void BLEDeviceManager::_clear_reconnect_statuses_for_type(DeviceType device_type,
                                                          const std::optional<std::string>& keep_device_id) {
  std::lock_guard lock(mutex_);
  reconnect_status_.erase_if([&](const std::string& id, const ReconnectStatus& status) {
    // An empty optional is unequal to every string, so without an id to keep, all entries of the
    // type go.
    return status.type == device_type && id != keep_device_id;
  });
}

std::vector<std::string> BLEDeviceManager::_auto_reconnect_targets(DeviceType device_type) {
  std::vector<std::string> targets;
  const auto saved = storage_->view();
  for (const auto& row : saved->devices) {
    // The object check has to come before the lookup below, because value() throws on JSON that is
    // not an object.
    if (parse_device_type(row.type) != device_type || !row.settings.is_object()) continue;
    if (truthy(row.settings.value("auto_connect", Json()))) targets.push_back(row.id);
  }
  return targets;
}

// The result is empty both when no device is marked and when none of the marked ones is missing. A
// caller that must tell these apart also asks _connected_device_of_type.
std::vector<std::string> BLEDeviceManager::_missing_reconnect_targets(DeviceType device_type) {
  auto targets = _auto_reconnect_targets(device_type);
  std::erase_if(targets, [&](const std::string& id) { return _connected_device_of_type(device_type, id).has_value(); });
  return targets;
}

void BLEDeviceManager::start_reconnect_for_type(DeviceType device_type, double initial_delay) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // A rider's connect of the type under way decides which device it is.
  if (shutting_down_ || _connect_pending_of_type(device_type)) return;
  if (_missing_reconnect_targets(device_type).empty()) {
    _clear_reconnect_statuses_for_type(device_type);
    return;
  }
  // A task still running is left alone and keeps its own delay and pass count; a finished one is
  // replaced below.
  if (auto it = reconnect_tasks_.find(device_type); it != reconnect_tasks_.end() && !it->second->done()) return;
  // The task captures a bare this, so it has to end before the manager is destroyed.
  reconnect_tasks_[device_type] = runtime::Task::spawn(
      executor(), fmt::format("reconnect-{}", device_type), [this, device_type, initial_delay](runtime::Task& self) {
        return _reconnect_type_with_backoff(device_type, initial_delay, self);
      });
}

// The outcome of the passes is held as a value rather than thrown at once, so the map entry and
// the statuses are tidied up on success, failure and cancellation alike. Only then is the
// cancellation or the failure passed on.
net::awaitable<void> BLEDeviceManager::_reconnect_type_with_backoff(DeviceType device_type, double initial_delay,
                                                                    runtime::Task& self) {
  auto passes = runtime::Settled::never_begun();
  if (!runtime::stop_requested(co_await net::this_coro::cancellation_state))
    passes = co_await runtime::settle(_reconnect_passes(device_type, initial_delay));
  if (passes.stopped) logger().info("Auto-reconnect {}: cancelled", device_type);
  // A successor may already be recorded for the type; its entry stays.
  if (auto it = reconnect_tasks_.find(device_type); it != reconnect_tasks_.end() && it->second.get() == &self)
    reconnect_tasks_.erase(it);
  // While a device is still missing, the statuses stay.
  if (_missing_reconnect_targets(device_type).empty()) _clear_reconnect_statuses_for_type(device_type);
  if (passes.stopped) throw runtime::Cancelled();
  if (passes.failed()) std::rethrow_exception(passes.failure);
}

net::awaitable<void> BLEDeviceManager::_reconnect_passes(DeviceType device_type, double initial_delay) {
  for (int pass = 1;; ++pass) {
    // The targets are worked out anew for each pass, so a device marked, unmarked or connected
    // since the last one counts.
    const auto targets = _missing_reconnect_targets(device_type);
    if (targets.empty() && _connected_device_of_type(device_type)) {
      logger().info("Auto-reconnect {}: stopped (device already connected)", device_type);
      break;
    }
    if (targets.empty()) {
      logger().info("Auto-reconnect {}: stopped (no checked devices)", device_type);
      break;
    }
    // A pause of 0 skips the waiting status too, and the device goes straight to connecting.
    if (const double pause = pause_before_pass(pass, initial_delay); pause > 0) {
      const auto& first = targets.front();
      // This device's own entry is spared, because the next statement reads its last error before
      // replacing it.
      _clear_reconnect_statuses_for_type(device_type, first);
      _set_reconnect_status({first, device_type, ReconnectState::waiting, pass, runtime::wall_time() + pause,
                             last_error_of(get_reconnect_status(first))});
      logger().info("Auto-reconnect {}: waiting {:.0f}s before pass {}", device_type, pause, pass);
      co_await runtime::sleep_for(runtime::Seconds(pause));
    }
    // What other processes changed shows from here on; this process's own
    // writes are in the view already.
    co_await storage_->refresh();
    bool connected = false;
    // The marks are read again after the pause and the refresh. The list covers all marked
    // devices, not just the missing ones, as each is checked again when its turn comes.
    for (const auto& device_id : _auto_reconnect_targets(device_type)) {
      if (_missing_reconnect_targets(device_type).empty()) {
        if (!connected) logger().info("Auto-reconnect {}: stopped (device connected)", device_type);
        // Nothing is missing any more, so this counts as connected even if the pass itself
        // connected nothing; the check after the loop then ends the passes.
        connected = true;
        break;
      }
      // Another of its kind came meanwhile; a device of the other kind may
      // still be missing.
      if (_connected_device_of_type(device_type, device_id)) continue;
      intentional_disconnects_.erase(device_id);
      // The type shows one device at a time: with A and B marked, trying B drops the entry of A.
      _clear_reconnect_statuses_for_type(device_type, device_id);
      _set_reconnect_status({device_id, device_type, ReconnectState::connecting, pass, std::nullopt,
                             last_error_of(get_reconnect_status(device_id))});
      // The attempt is counted before its outcome is known, so failed and cancelled ones are
      // included.
      metrics::registry().devices.get(device_id)->reconnect_attempts.add();
      const auto attempt = co_await runtime::settle(connect_device(device_id, device_type, 10.0));
      if (!attempt.failed()) {
        logger().info("Auto-reconnect {}: connected {} on pass {}", device_type, device_id, pass);
        connected = true;
        // The loop goes on after a success, and the check at its top decides whether anything is
        // left to try.
        continue;
      }
      // A cancellation ends the task; it is never a failed attempt.
      if (attempt.stopped) std::rethrow_exception(attempt.failure);
      // A failed driver set-up marks the id; that mark must not make the
      // next attempt's drop look intentional.
      intentional_disconnects_.erase(device_id);
      const std::string text = describe(attempt.failure);
      // No time is given yet; the pause before the next pass sets one for the first missing
      // device.
      _set_reconnect_status({device_id, device_type, ReconnectState::waiting, pass, std::nullopt, text});
      logger().warn("Auto-reconnect {}: {} failed on pass {}: {}", device_type, device_id, pass, text);
    }
    // One success is not enough: if A connects and B is still missing after pass 1, pass 2 follows
    // 2 seconds later.
    if (connected && _missing_reconnect_targets(device_type).empty()) break;
  }
}

// The id is taken by value so that it lives as long as the coroutine; the trainer is a reference
// and must outlast the send.
net::awaitable<void> BLEDeviceManager::_restore_target(drivers::TrainerControlInterface& trainer, std::string device_id) {
  auto target = trainer_target(device_id);
  if (!target) co_return;
  RestoreIntent intent;
  {
    // The callback is copied under the lock and called after its release, so it may itself use
    // methods that take mutex_. An empty answer from it leaves the stored target in force.
    std::lock_guard lock(mutex_);
    intent = restore_intent_;
  }
  if (intent)
    if (auto wanted = intent(device_id)) target = std::move(wanted);
  const char* mode = drivers::mode_name(target->mode);
  if (const auto status = trainer_status(device_id); status && status->stopped_by_rider) {
    logger().info("Not restoring {} {} on {}: the rider stopped the trainer on the trainer", mode, target->value,
                  device_id);
    co_return;
  }
  const double scale = target->mode == drivers::TrainerMode::slope ? 100.0 : 1.0;
  // Slope goes out in hundredths, so 2.5 becomes 250, while other modes are rounded to whole
  // units. Rounding matters: 0.29 times 100 falls just under 29 in floating point, and a plain
  // cast would give 28.
  const int units = static_cast<int>(std::lround(target->value * scale));
  const auto sent = co_await runtime::settle(_send_target(trainer, target->mode, units, target->physics));
  if (sent.failed()) {
    // A cancellation is not logged as a failure, but it is rethrown like one so the caller stops
    // too.
    if (!sent.stopped)
      logger().warn("Could not restore {} {} on {}: {}", mode, target->value, device_id, describe(sent.failure));
    std::rethrow_exception(sent.failure);
  }
  logger().info("Restored {} {} on {}", mode, target->value, device_id);
}

// Ids select the whole type they belong to, since one task serves all devices of a type. With both
// sets absent, every recorded task is selected; an id set that is present but empty, with no
// types, selects nothing.
net::awaitable<void> BLEDeviceManager::cancel_reconnects(std::optional<std::set<std::string>> device_ids,
                                                         std::optional<std::set<DeviceType>> device_types,
                                                         bool wait, double timeout) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  std::set<DeviceType> selected = device_types.value_or(std::set<DeviceType>{});
  const bool ids_given = device_ids && !device_ids->empty();
  if (ids_given) {
    for (const auto& id : *device_ids) {
      // Both sources are asked, and if they name different types, both are cancelled.
      if (const auto status = get_reconnect_status(id)) selected.insert(status->type);
      if (auto type = _device_type_for_id(id)) selected.insert(*type);
    }
  }
  if (!device_ids && !device_types)
    for (const auto& [type, task] : reconnect_tasks_) selected.insert(type);

  std::vector<std::shared_ptr<runtime::Task>> collected;
  for (const auto& type : selected) {
    // The entry leaves the map before anything is awaited, so a new task can be started for the
    // type meanwhile. The collected pointer keeps the old one alive for the wait below.
    if (auto node = reconnect_tasks_.extract(type); node && !node.mapped()->done()) {
      node.mapped()->cancel();
      collected.push_back(std::move(node.mapped()));
    }
    _clear_reconnect_statuses_for_type(type);
  }
  if (ids_given)
    for (const auto& id : *device_ids) _remove_reconnect_status(id);

  // Without wait, cancellation has only been requested on return, and the tasks may still be
  // running.
  if (!wait || collected.empty()) co_return;
  // All tasks share one deadline: if 5 seconds are allowed and the first takes 3, the second gets
  // 2. Time left is held at zero once the deadline has passed.
  const auto deadline = runtime::Clock::now() + runtime::scaled(runtime::Seconds(timeout));
  for (const auto& task : collected) {
    const auto left = std::max(deadline - runtime::Clock::now(), runtime::Clock::duration::zero());
    co_await task->wait_for(left);
  }
  for (const auto& task : collected)
    if (!task->done()) logger().warn("Timed out waiting for reconnect task cancellation");
}

net::awaitable<void> BLEDeviceManager::restart_reconnect_for_type(DeviceType device_type, double initial_delay) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  std::set<DeviceType> types;
  types.insert(device_type);
  // Only this type is cancelled, and the old task gets time to end before its successor starts.
  co_await cancel_reconnects(std::nullopt, std::move(types), true);
  start_reconnect_for_type(device_type, initial_delay);
}

net::awaitable<void> BLEDeviceManager::reconnect_saved_devices() {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  co_await storage_->refresh();
  const auto saved = storage_->view();
  std::set<DeviceType> types;
  for (const auto& row : saved->devices) {
    const auto type = parse_device_type(row.type);
    if (type && row.settings.is_object() && truthy(row.settings.value("auto_connect", Json()))) types.insert(*type);
  }

  // The preference governs only the remembered ids; devices already marked are reconnected
  // whatever it says.
  if (saved->preferences.auto_connect_enabled) {
    // Older installations remember only the last trainer and monitor: they
    // become marks, unless the rider has already marked a device of the type
    // or has set this one's mark either way.
    const std::pair<const Json&, DeviceType> remembered[] = {{saved->preferences.last_trainer_id, DeviceType::trainer},
                                                              {saved->preferences.last_hrm_id, DeviceType::hrm}};
    const Json marked{{"auto_connect", true}};
    for (const auto& [id, type] : remembered) {
      // The string test must precede get_ref, which throws on another JSON type.
      if (!id.is_string() || id.get_ref<const std::string&>().empty() || types.contains(type)) continue;
      const std::string device_id = id.get<std::string>();
      const std::string stored_type(device_type_name(type));
      const auto* row = saved->device(device_id, stored_type);
      if (!row || (row->settings.is_object() && row->settings.contains("auto_connect"))) continue;
      // The mark must be in the storage view before the start below, which looks up missing
      // targets there and would otherwise return without a task.
      storage_->submit({storage::MergeSettings{device_id, marked, stored_type}});
      types.insert(type);
    }
  }
  // This only starts the tasks, so the coroutine finishes without waiting for a device to connect.
  for (const auto& type : types) start_reconnect_for_type(type, 0.0);
}

// Exceptions end here as a log entry, so the caller does not learn of a failure.
void BLEDeviceManager::_reconnect_saved_devices_background() {
  try {
    run_ble<void>([this] { return reconnect_saved_devices(); }, 180.0);
  } catch (...) {
    logger().error("Background reconnect_saved_devices failed: {}", describe(std::current_exception()));
  }
}

}  // namespace tavrin::ble::manager

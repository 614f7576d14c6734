#include <algorithm>
#include <cmath>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/runtime/clock.h"
#include "storage/devices.h"

namespace tavrin {

using manager_support::describe;
using manager_support::logger;

namespace {

// The pause before each pass: the first uses the task's initial delay.
double pause_before_pass(int pass, double initial_delay) {
  switch (pass) {
    case 1: return initial_delay;
    case 2: return 2.0;
    case 3: return 5.0;
    case 4: return 15.0;
    default: return 30.0;
  }
}

Json make_status(const std::string& device_id, const std::string& device_type, const char* state, int attempt,
                 Json next_attempt_at, Json last_error) {
  return Json{{"id", device_id},
              {"type", device_type},
              {"state", state},
              {"attempt", attempt},
              {"next_attempt_at", std::move(next_attempt_at)},
              {"last_error", std::move(last_error)}};
}

Json last_error_of(const Json& status) {
  return status.is_object() && status.contains("last_error") ? status["last_error"] : Json();
}

}  // namespace

Json BLEDeviceManager::_reconnect_status_of(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto* status = reconnect_status_.find(device_id);
  return status ? *status : Json();
}

void BLEDeviceManager::_set_reconnect_status(const std::string& device_id, Json status) {
  std::lock_guard lock(mutex_);
  reconnect_status_.set(device_id, std::move(status));
}

void BLEDeviceManager::_remove_reconnect_status(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  reconnect_status_.take(device_id);
}

void BLEDeviceManager::_clear_reconnect_statuses_for_type(const std::string& device_type,
                                                          const std::optional<std::string>& keep_device_id) {
  std::lock_guard lock(mutex_);
  reconnect_status_.erase_if([&](const std::string& id, const Json& status) {
    return status.value("type", std::string()) == device_type && id != keep_device_id;
  });
}

std::vector<std::string> BLEDeviceManager::_auto_reconnect_targets(const std::string& device_type) {
  std::vector<std::string> targets;
  const auto saved = storage_->view();
  for (const auto& row : saved->devices) {
    if (row.type != device_type || !row.settings.is_object()) continue;
    if (truthy(row.settings.value("auto_connect", Json()))) targets.push_back(row.id);
  }
  return targets;
}

void BLEDeviceManager::start_reconnect_for_type(const std::string& device_type, double initial_delay) {
  if (shutting_down_) return;
  if (_connected_device_of_type(device_type) || _auto_reconnect_targets(device_type).empty()) {
    _clear_reconnect_statuses_for_type(device_type);
    return;
  }
  if (auto it = reconnect_tasks_.find(device_type); it != reconnect_tasks_.end() && !it->second->done()) return;
  reconnect_tasks_[device_type] = runtime::Task::spawn(
      executor(), "reconnect-" + device_type, [this, device_type, initial_delay](runtime::Task& self) {
        return _reconnect_type_with_backoff(device_type, initial_delay, self);
      });
}

net::awaitable<void> BLEDeviceManager::_reconnect_type_with_backoff(std::string device_type, double initial_delay,
                                                                    runtime::Task& self) {
  std::exception_ptr failure;
  try {
    for (int pass = 1;; ++pass) {
      if (_connected_device_of_type(device_type)) {
        logger().info("Auto-reconnect {}: stopped (device already connected)", device_type);
        break;
      }
      const auto targets = _auto_reconnect_targets(device_type);
      if (targets.empty()) {
        logger().info("Auto-reconnect {}: stopped (no checked devices)", device_type);
        break;
      }
      if (const double pause = pause_before_pass(pass, initial_delay); pause > 0) {
        const auto& first = targets.front();
        _clear_reconnect_statuses_for_type(device_type, first);
        _set_reconnect_status(first, make_status(first, device_type, "waiting", pass, runtime::wall_time() + pause,
                                                 last_error_of(_reconnect_status_of(first))));
        logger().info("Auto-reconnect {}: waiting {:.0f}s before pass {}", device_type, pause, pass);
        co_await runtime::sleep_for(runtime::Seconds(pause));
      }
      // What other processes changed shows from here on; this process's own
      // writes are in the view already.
      co_await storage_->refresh();
      bool connected = false;
      for (const auto& device_id : _auto_reconnect_targets(device_type)) {
        if (_connected_device_of_type(device_type)) {
          logger().info("Auto-reconnect {}: stopped (device connected)", device_type);
          connected = true;
          break;
        }
        intentional_disconnects_.erase(device_id);
        _clear_reconnect_statuses_for_type(device_type, device_id);
        _set_reconnect_status(device_id, make_status(device_id, device_type, "connecting", pass, nullptr,
                                                     last_error_of(_reconnect_status_of(device_id))));
        std::exception_ptr attempt_failure;
        try {
          co_await connect_device(device_id, device_type, 10.0);
        } catch (...) {
          attempt_failure = std::current_exception();
        }
        if (!attempt_failure) {
          logger().info("Auto-reconnect {}: connected {} on pass {}", device_type, device_id, pass);
          connected = true;
          break;
        }
        // A cancellation ends the task; it is never a failed attempt.
        if (manager_support::stopped_by_cancellation(attempt_failure, co_await net::this_coro::cancellation_state))
          std::rethrow_exception(attempt_failure);
        // A failed driver set-up marks the id; that mark must not make the
        // next attempt's drop look intentional.
        intentional_disconnects_.erase(device_id);
        const std::string text = describe(attempt_failure);
        _set_reconnect_status(device_id, make_status(device_id, device_type, "waiting", pass, nullptr, text));
        logger().warn("Auto-reconnect {}: {} failed on pass {}: {}", device_type, device_id, pass, text);
      }
      if (connected) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  const bool cancelled =
      failure && manager_support::stopped_by_cancellation(failure, co_await net::this_coro::cancellation_state);
  if (cancelled) logger().info("Auto-reconnect {}: cancelled", device_type);
  // A successor may already be recorded for the type; its entry stays.
  if (auto it = reconnect_tasks_.find(device_type); it != reconnect_tasks_.end() && it->second.get() == &self)
    reconnect_tasks_.erase(it);
  if (_connected_device_of_type(device_type) || _auto_reconnect_targets(device_type).empty())
    _clear_reconnect_statuses_for_type(device_type);
  if (cancelled) throw runtime::Cancelled();
  if (failure) std::rethrow_exception(failure);
}

net::awaitable<void> BLEDeviceManager::_restore_target(ble::TrainerControlInterface& trainer, std::string device_id) {
  const auto target = trainer_target(device_id);
  if (!target) co_return;
  const char* mode = ble::mode_name(target->mode);
  const double scale = target->mode == ble::TrainerMode::slope ? 100.0 : 1.0;
  std::exception_ptr failure;
  try {
    co_await _send_target(trainer, target->mode, static_cast<int>(std::lround(target->value * scale)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!manager_support::stopped_by_cancellation(failure, co_await net::this_coro::cancellation_state))
      logger().warn("Could not restore {} {} on {}: {}", mode, target->value, device_id, describe(failure));
    std::rethrow_exception(failure);
  }
  logger().info("Restored {} {} on {}", mode, target->value, device_id);
}

net::awaitable<void> BLEDeviceManager::cancel_reconnects(std::optional<std::set<std::string>> device_ids,
                                                         std::optional<std::set<std::string>> device_types,
                                                         bool wait, double timeout) {
  std::set<std::string> selected = device_types.value_or(std::set<std::string>{});
  const bool ids_given = device_ids && !device_ids->empty();
  if (ids_given) {
    for (const auto& id : *device_ids) {
      const Json status = _reconnect_status_of(id);
      if (status.is_object() && status.contains("type") && status["type"].is_string())
        selected.insert(status["type"].get<std::string>());
      if (auto type = _device_type_for_id(id)) selected.insert(*type);
    }
  }
  if (!device_ids && !device_types)
    for (const auto& [type, task] : reconnect_tasks_) selected.insert(type);

  std::vector<std::shared_ptr<runtime::Task>> collected;
  for (const auto& type : selected) {
    if (auto node = reconnect_tasks_.extract(type); node && !node.mapped()->done()) {
      node.mapped()->cancel();
      collected.push_back(std::move(node.mapped()));
    }
    _clear_reconnect_statuses_for_type(type);
  }
  if (ids_given)
    for (const auto& id : *device_ids) _remove_reconnect_status(id);

  if (!wait || collected.empty()) co_return;
  const auto deadline = runtime::Clock::now() + runtime::scaled(runtime::Seconds(timeout));
  for (const auto& task : collected) {
    const auto left = std::max(deadline - runtime::Clock::now(), runtime::Clock::duration::zero());
    co_await task->wait_for(left);
  }
  for (const auto& task : collected)
    if (!task->done()) logger().warn("Timed out waiting for reconnect task cancellation");
}

net::awaitable<void> BLEDeviceManager::restart_reconnect_for_type(std::string device_type, double initial_delay) {
  std::set<std::string> types;
  types.insert(device_type);
  co_await cancel_reconnects(std::nullopt, std::move(types), true);
  start_reconnect_for_type(device_type, initial_delay);
}

net::awaitable<void> BLEDeviceManager::reconnect_saved_devices() {
  co_await storage_->refresh();
  const auto saved = storage_->view();
  std::set<std::string> types;
  for (const auto& row : saved->devices)
    if (row.settings.is_object() && truthy(row.settings.value("auto_connect", Json()))) types.insert(row.type);

  if (saved->preferences.auto_connect_enabled) {
    // Older installations remember only the last trainer and monitor: they
    // become marks, unless the rider has already marked a device of the type.
    const std::pair<const Json&, std::string> remembered[] = {{saved->preferences.last_trainer_id, "trainer"},
                                                               {saved->preferences.last_hrm_id, "hrm"}};
    const Json marked{{"auto_connect", true}};
    for (const auto& [id, type] : remembered) {
      if (!id.is_string() || id.get_ref<const std::string&>().empty() || types.contains(type)) continue;
      const std::string device_id = id.get<std::string>();
      if (!saved->device(device_id, type)) continue;
      co_await storage_->run(&DeviceStorage::update_device_settings, device_id, marked, std::optional<std::string>(type));
      types.insert(type);
    }
  }
  for (const auto& type : types)
    if (!type.empty()) start_reconnect_for_type(type, 0.0);
}

void BLEDeviceManager::_reconnect_saved_devices_background() {
  try {
    run_ble<void>([this] { return reconnect_saved_devices(); }, 180.0);
  } catch (...) {
    logger().error("Background reconnect_saved_devices failed: {}", describe(std::current_exception()));
  }
}

}  // namespace tavrin

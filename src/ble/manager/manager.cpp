/*
 * Starts and stops the manager's private loop, keeps track of the adapter's state, and answers
 * other threads' questions about links, drivers and reconnects. Construction queues the lock, the
 * Bluetooth probe and the watchdog on the loop, in that order. The probe settles the first adapter
 * state; radio reports that arrive earlier are held and applied after it, later ones at once. The
 * readers copy what they need under mutex_, so an answer is a snapshot that may be out of date
 * once returned.
 */
#include "ble/manager/manager.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ble/manager/radio_choice.h"
#include "ble/manager/support.h"
#include "core/runtime/clock.h"
#include "core/util/text.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::logger;

namespace {

// Failure texts of a discovery that mean the adapter is switched off or
// withheld, as opposed to broken or missing.
constexpr std::array<std::string_view, 6> ADAPTER_OFF_PHRASES{
    "not turned on", "powered off", "not available", "not enabled", "access denied", "bluetooth is off"};

// The phrases are lower case, so the text is lowered before the search. "Adapter Powered Off"
// holds "powered off" and counts as off; "No adapter found" holds none of the phrases, and the
// probe then reports an error.
bool says_adapter_off(std::string_view failure) {
  const std::string text = ascii_lower(failure);
  return std::any_of(ADAPTER_OFF_PHRASES.begin(), ADAPTER_OFF_PHRASES.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

}  // namespace

BLEDeviceManager::BLEDeviceManager()
    : BLEDeviceManager(std::make_shared<storage::DeviceStorage>(), [](net::any_io_executor loop) {
        return make_central(std::move(loop));
      }) {}

// The threshold is read through storage_, not the parameter, which has been moved from by then.
// This relies on storage_ being declared before silent_link_reconnect_s_ in the class.
BLEDeviceManager::BLEDeviceManager(std::shared_ptr<storage::DeviceStorage> storage, CentralFactory make_central)
    : storage_(std::move(storage)),
      start_time_(runtime::wall_time()),
      silent_link_reconnect_s_(storage_->view()->silent_link_reconnect_s()) {
  // Made in the body, when the other members are already initialised, since work on the loop
  // refers to them. The radio comes next because it needs the loop's executor.
  loop_ = std::make_unique<runtime::Loop>("ble-loop");
  central_ = make_central(loop_->executor());
  // Both are queued before anyone can submit work, and the loop runs its
  // queue in order: every operation finds the lock in place and starts after
  // the probe's first step.
  loop_->post([this] { _create_lock(); });
  loop_->post([this] {
    runtime::Task::spawn(loop_->executor(), "bluetooth-probe", [this](runtime::Task&) { return _probe_bluetooth_once(); });
  });
  // The task is stored from the loop itself, because watchdog_task_ is touched only there.
  loop_->post([this] {
    watchdog_task_ = runtime::Task::spawn(loop_->executor(), "silent-link-watchdog",
                                          [this](runtime::Task&) { return _watch_silent_links(); });
  });
  logger().info("BLE event loop started on background thread");
}

BLEDeviceManager::~BLEDeviceManager() {
  // Links and drivers are let go on the loop while it still runs, since
  // closing them goes through it. Stopping the loop then abandons whatever
  // tasks remain, while everything they refer to still exists.
  try {
    loop_->run<void>(
        [this]() -> net::awaitable<void> {
          for (const auto& [type, task] : reconnect_tasks_) task->cancel();
          for (const auto& [id, turn] : turns_)
            if (turn->connect) turn->connect->task->cancel();
          if (watchdog_task_) watchdog_task_->cancel();
          if (active_scan_task_) active_scan_task_->cancel();
          // The maps are emptied under the lock, but their contents are let go when these locals
          // go out of scope, after it and still on the loop. `controllers` is declared second and
          // so goes first: drivers are released before the links.
          OrderedMap<std::string, std::shared_ptr<stack::Client>> clients;
          OrderedMap<std::string, std::shared_ptr<drivers::DeviceController>> controllers;
          {
            std::lock_guard lock(mutex_);
            std::swap(clients, clients_);
            std::swap(controllers, controllers_);
          }
          co_return;
        },
        5.0, "shutdown");
  } catch (...) {
    // A loop too busy to answer is stopped all the same.
  }
  loop_.reset();
}

void BLEDeviceManager::_create_lock() { ble_lock_ = std::make_unique<runtime::AsyncLock>(); }

void BLEDeviceManager::log_timeout(double timeout) {
  logger().warn("BLE operation timed out after {:.1f}s; cancelling coroutine", timeout);
}

net::awaitable<void> BLEDeviceManager::_probe_bluetooth_once() {
  // Watched from before the probe listens, so that a change while it
  // listens is not lost: it is applied over the probe's finding.
  central_->watch([this](const stack::RadioStatus& status) { _on_radio_status(status); });
  // Stays empty when the discovery ends without an exception, which is what counts as the adapter
  // being on; the devices it found do not matter.
  std::optional<std::string> failure;
  try {
    co_await central_->discover(0.5);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const auto status = !failure                    ? stack::RadioState::on
                     : says_adapter_off(*failure) ? stack::RadioState::off
                                                  : stack::RadioState::error;
  {
    std::lock_guard lock(mutex_);
    bluetooth_status_ = status;
    last_ble_error_ = failure;
  }
  if (failure) logger().warn("Bluetooth probe failed: {}", *failure);
  {
    // Set after the status, so that a thread that sees bluetooth_probed() answer true also finds
    // the probe's status in place.
    std::lock_guard lock(mutex_);
    bluetooth_probed_ = true;
  }
  logger().info("Bluetooth status after probe: {}", stack::radio_state_name(status));
  // Taken out of the member as it is applied. It is compared with the probe's finding, so a held
  // report that says the same changes nothing and does not call the listener.
  if (auto changed = std::exchange(radio_status_during_probe_, std::nullopt)) _apply_radio_status(*changed);
}

void BLEDeviceManager::_on_radio_status(const stack::RadioStatus& status) {
  if (!bluetooth_probed()) {
    // Only the latest report is kept: off followed by on during the probe leaves on.
    radio_status_during_probe_ = status;
    return;
  }
  _apply_radio_status(status);
}

void BLEDeviceManager::_apply_radio_status(const stack::RadioStatus& status) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Both parts must match to be no change: a radio that stays off but gives another problem text
    // is stored, logged and passed to the listener.
    if (bluetooth_status_ == status.state && last_ble_error_ == status.problem) return;
    bluetooth_status_ = status.state;
    last_ble_error_ = status.problem;
    listener = bluetooth_listener_;
  }
  if (status.problem) logger().warn("Bluetooth is {}: {}", stack::radio_state_name(status.state), *status.problem);
  else logger().info("Bluetooth is {}", stack::radio_state_name(status.state));
  // Called from a copy after the lock is released, so that the listener may call
  // bluetooth_status() or last_ble_error(), which lock mutex_ themselves.
  if (listener) listener();
}

// An empty function switches the notice off. A change already being applied may still call the
// listener it copied before.
void BLEDeviceManager::on_bluetooth_change(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  bluetooth_listener_ = std::move(listener);
}

bool BLEDeviceManager::has_client(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return clients_.contains(device_id);
}

bool BLEDeviceManager::has_controller(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return controllers_.contains(device_id);
}

std::vector<std::string> BLEDeviceManager::connected_device_ids() const {
  std::lock_guard lock(mutex_);
  auto ids = clients_.keys();
  // With links A and B and drivers B and C, the answer is A, B, C: a device with a driver but no
  // link is added once, at the end. Both maps are read under one lock, so the list fits a single
  // moment.
  for (const auto& [id, controller] : controllers_.entries())
    if (!clients_.contains(id)) ids.push_back(id);
  return ids;
}

std::shared_ptr<drivers::DeviceController> BLEDeviceManager::controller(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto* found = controllers_.find(device_id);
  // `found` points into the map and holds only while the lock does. The shared pointer returned
  // keeps the driver alive even if it is replaced or taken out meanwhile.
  return found ? *found : nullptr;
}

std::optional<stack::RadioState> BLEDeviceManager::bluetooth_status() const {
  std::lock_guard lock(mutex_);
  return bluetooth_status_;
}

bool BLEDeviceManager::bluetooth_probed() const {
  std::lock_guard lock(mutex_);
  return bluetooth_probed_;
}

std::optional<std::string> BLEDeviceManager::last_ble_error() const {
  std::lock_guard lock(mutex_);
  return last_ble_error_;
}

std::vector<ReconnectStatus> BLEDeviceManager::get_reconnect_statuses() const {
  std::vector<ReconnectStatus> statuses;
  std::lock_guard lock(mutex_);
  for (const auto& [id, status] : reconnect_status_.entries()) statuses.push_back(status);
  return statuses;
}

std::optional<ReconnectStatus> BLEDeviceManager::get_reconnect_status(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto* status = reconnect_status_.find(device_id);
  // The status is copied into the result before the lock is released, so the caller never holds a
  // pointer into the map.
  return status ? std::optional<ReconnectStatus>(*status) : std::nullopt;
}

}  // namespace tavrin::ble::manager

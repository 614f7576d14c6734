#include <fmt/format.h>

#include "ble/manager/counting_client.h"
#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/metrics.h"
#include "core/runtime/errors.h"
#include "core/runtime/settle.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::logger;

namespace {

bool is_fake(const std::string& device_id) {
  return device_id == BLEDeviceManager::FAKE_TRAINER_ID || device_id == BLEDeviceManager::FAKE_HRM_ID;
}

// A connected device's row: the name it is stored under, or "Unknown
// Device", and the type it connected as.
void save_connected(const storage::DeviceStorage& store, const std::string& device_id, DeviceType device_type) {
  const auto saved = store.view();
  const auto* row = saved->device(device_id);
  store.submit({support::saved_row(device_id, row ? row->name : "Unknown Device", device_type)});
}

}  // namespace

net::awaitable<void> BLEDeviceManager::connect_device(std::string device_id, DeviceType device_type,
                                                      double connect_timeout) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  if (is_fake(device_id)) {
    if (has_controller(device_id)) {
      logger().info("Already connected: {}", device_id);
      co_return;
    }
    if (device_id == FAKE_TRAINER_ID) co_await add_fake_trainer();
    else co_await add_fake_hrm();
    device_types_.insert_or_assign(device_id, device_type);
    _remove_reconnect_status(device_id);
    co_return;
  }

  std::shared_ptr<stack::Client> current;
  {
    std::lock_guard lock(mutex_);
    if (const auto* found = clients_.find(device_id)) current = *found;
  }
  if (current && current->is_connected()) {
    logger().info("Already connected: {}", device_id);
    co_return;
  }
  current.reset();

  logger().info("Connecting to {} (type={})...", device_id, device_type);
  intentional_disconnects_.erase(device_id);
  const SettingUp setting_up(*this, device_id);

  std::shared_ptr<stack::Client> client;
  {
    auto radio = co_await ble_lock_->acquire();
    client = central_->make_client(device_id, connect_timeout, [this](stack::Client& dropped) { _on_client_disconnect(dropped); });
    const auto linked = co_await runtime::settle(client->connect());
    if (linked.failed()) {
      // A connect cut short (cancelled, or failed after the link came up)
      // must not leave a link that nothing owns.
      co_await net::this_coro::reset_cancellation_state();
      if (client->is_connected()) co_await runtime::settle(client->disconnect());
      std::rethrow_exception(linked.failure);
    }
  }

  {
    std::lock_guard lock(mutex_);
    clients_.set(device_id, client);
  }
  device_types_.insert_or_assign(device_id, device_type);
  _remove_reconnect_status(device_id);
  logger().info("Connected: {}", device_id);

  // A power meter, and a type the program does not know, stay connected
  // without a driver.
  net::awaitable<void> (BLEDeviceManager::*setup)(std::shared_ptr<stack::Client>, std::string) = nullptr;
  if (const auto kind = device_type.kind()) {
    switch (*kind) {
      case DeviceKind::trainer: setup = &BLEDeviceManager::_setup_trainer; break;
      case DeviceKind::hrm: setup = &BLEDeviceManager::_setup_hrm; break;
      case DeviceKind::csc: setup = &BLEDeviceManager::_setup_csc; break;
      case DeviceKind::power: break;
    }
  }

  // The row goes to the store behind the connect; then the driver is set up,
  // unless the task was asked to stop first.
  save_connected(*storage_, device_id, device_type);
  auto set_up = runtime::Settled::never_begun();
  if (!runtime::stop_requested(co_await net::this_coro::cancellation_state)) {
    // The driver's link counts the device's notifications.
    auto counted = std::make_shared<CountingClient>(client, metrics::registry().devices.get(device_id));
    if (setup) set_up = co_await runtime::settle((this->*setup)(std::move(counted), device_id));
    else set_up = runtime::Settled{};
  }
  if (!set_up.failed()) {
    if (_holds_live_client(device_id, client)) co_return;
    // The link dropped during the set-up: the drop took the client out (and,
    // when this connect is a reconnect pass's, started no other pass), and
    // the driver made on the dead link would count the device as connected
    // for good.
    _take_controller(device_id);
    set_up.failure = std::make_exception_ptr(std::runtime_error(fmt::format("Not connected to {}", device_id)));
  }

  // A set-up that was cancelled is undone like one that failed: left up, the
  // link would count as connected with no driver, and every later connect
  // would take it for a working device. The undoing is shielded, so that the
  // link is closed all the same.
  co_await net::this_coro::reset_cancellation_state();
  _take_controller(device_id);
  const auto undone = co_await runtime::settle(_undo_connection(device_id, client));
  if (set_up.stopped) throw runtime::Cancelled();
  std::rethrow_exception(undone.failed() ? undone.failure : set_up.failure);
}

BLEDeviceManager::SettingUp::SettingUp(BLEDeviceManager& manager, std::string device_id)
    : manager_(manager), device_id_(std::move(device_id)), done_(std::make_shared<runtime::Event>()) {
  manager_.set_up_.insert_or_assign(device_id_, done_);
  std::lock_guard lock(manager_.mutex_);
  manager_.connecting_.insert(device_id_);
}

BLEDeviceManager::SettingUp::~SettingUp() {
  if (auto it = manager_.set_up_.find(device_id_); it != manager_.set_up_.end() && it->second == done_)
    manager_.set_up_.erase(it);
  {
    std::lock_guard lock(manager_.mutex_);
    manager_.connecting_.erase(device_id_);
  }
  // A frame dropped with its loop (a test's manager going away) wakes no
  // one.
  if (runtime::on_a_loop_thread()) done_->set();
}

bool BLEDeviceManager::is_connecting(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return connecting_.contains(device_id);
}

net::awaitable<void> BLEDeviceManager::_undo_connection(std::string device_id, std::shared_ptr<stack::Client> client) {
  {
    std::lock_guard lock(mutex_);
    // A drop during the set-up may already have taken it out.
    if (const auto* held = clients_.find(device_id); held && *held == client) clients_.take(device_id);
  }
  device_types_.erase(device_id);
  intentional_disconnects_.insert(device_id);
  if (client->is_connected()) co_await client->disconnect();
}

bool BLEDeviceManager::_holds_live_client(const std::string& device_id, const std::shared_ptr<stack::Client>& client) const {
  std::lock_guard lock(mutex_);
  const auto* held = clients_.find(device_id);
  return held && *held == client && client->is_connected();
}

std::shared_ptr<stack::Client> BLEDeviceManager::_take_client(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  return clients_.take(device_id).value_or(nullptr);
}

net::awaitable<void> BLEDeviceManager::disconnect_device(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  _end_calibration(device_id, "The device was disconnected", false);
  {
    std::lock_guard lock(mutex_);
    trainer_statuses_.erase(device_id);
  }
  if (is_fake(device_id)) {
    if (device_id == FAKE_TRAINER_ID) co_await remove_fake_trainer();
    else co_await remove_fake_hrm();
    device_types_.erase(device_id);
    _remove_reconnect_status(device_id);
    forget_trainer_target(device_id);
    logger().info("Disconnected: {}", device_id);
    co_return;
  }

  intentional_disconnects_.insert(device_id);
  _remove_reconnect_status(device_id);
  forget_trainer_target(device_id);
  auto client = _take_client(device_id);
  _take_controller(device_id);
  device_types_.erase(device_id);
  if (client && client->is_connected()) {
    co_await client->disconnect();
    logger().info("Disconnected: {}", device_id);
  }
}

void BLEDeviceManager::_on_client_disconnect(stack::Client& client) {
  std::optional<std::string> device_id;
  std::shared_ptr<stack::Client> dropped;
  std::shared_ptr<drivers::DeviceController> driver;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : clients_.entries()) {
      if (held.get() == &client) {
        device_id = id;
        break;
      }
    }
    if (!device_id) return;  // already removed or replaced: not ours to handle
    dropped = clients_.take(*device_id).value_or(nullptr);
    driver = controllers_.take(*device_id).value_or(nullptr);
  }
  metrics::registry().devices.get(*device_id)->drops.add();
  _end_calibration(*device_id, "The link to the device was lost", true);
  const auto type = device_types_.find(*device_id);
  logger().warn("BLE disconnect detected: {} (type={})", *device_id,
                type == device_types_.end() ? std::string_view("None") : device_type_name(type->second));

  // The stack is still inside the dropped client's call: release it and its
  // driver from the loop's queue, not from under that call.
  net::post(executor(), [dropped = std::move(dropped), driver = std::move(driver)] {});

  _reconnect_after_loss(*device_id);
}

void BLEDeviceManager::_reconnect_after_loss(const std::string& device_id) {
  if (intentional_disconnects_.erase(device_id)) {
    device_types_.erase(device_id);
    return;
  }
  const auto type = device_types_.find(device_id);
  if (type == device_types_.end()) {
    logger().warn("No type recorded for {}; cannot auto-reconnect", device_id);
    return;
  }
  start_reconnect_for_type(type->second);
}

std::optional<DeviceType> BLEDeviceManager::_device_type_for_id(const std::string& device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  if (auto it = device_types_.find(device_id); it != device_types_.end()) return it->second;
  const auto saved = storage_->view();
  if (const auto* row = saved->device(device_id)) return parse_device_type(row->type);
  return std::nullopt;
}

bool BLEDeviceManager::_is_power_meter(const std::string& device_id) const {
  if (power_meters_.contains(device_id)) return true;
  const auto saved = storage_->view();
  const auto* row = saved->device(device_id, device_type_name(DeviceType::trainer));
  return row && row->settings.is_object() && row->settings.value("power_meter", false) == true;
}

bool BLEDeviceManager::_same_kind(const std::string& device_id, const std::string& other_id) const {
  return _is_power_meter(device_id) == _is_power_meter(other_id);
}

std::optional<std::string> BLEDeviceManager::_connected_device_of_type(DeviceType device_type,
                                                                       const std::optional<std::string>& like) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  std::vector<std::pair<std::string, std::shared_ptr<stack::Client>>> clients;
  std::vector<std::string> controller_ids;
  {
    std::lock_guard lock(mutex_);
    clients = clients_.entries();
    controller_ids = controllers_.keys();
  }
  const auto counts = [&](const std::string& id) {
    return _device_type_for_id(id) == device_type && (!like || _same_kind(id, *like));
  };
  for (const auto& [id, client] : clients)
    if (counts(id) && client->is_connected()) return id;
  // A registered driver counts without a link test: the simulated devices
  // have no link.
  for (const auto& id : controller_ids)
    if (counts(id)) return id;
  return std::nullopt;
}

net::awaitable<void> BLEDeviceManager::disconnect_devices_of_type(DeviceType device_type,
                                                                  std::optional<std::string> except_device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  std::set<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, client] : clients_.entries()) ids.insert(id);
    for (const auto& [id, driver] : controllers_.entries()) ids.insert(id);
  }
  for (const auto& id : ids) {
    if (id == except_device_id) continue;
    if (except_device_id && !_same_kind(id, *except_device_id)) continue;
    if (_device_type_for_id(id) == device_type) co_await disconnect_device(id);
  }
}

}  // namespace tavrin::ble::manager

// What a rider's request to connect, disconnect or forget a device does,
// each as one task on the loop.
#include <set>

#include "ble/manager/manager.h"
#include "storage/devices.h"

namespace tavrin {

namespace {

// Sets of one, built outside the coroutines (see runtime/settle.h).
std::set<DeviceType> only(DeviceType type) { return std::set<DeviceType>{std::move(type)}; }
std::set<std::string> only(const std::string& id) { return std::set<std::string>{id}; }

}  // namespace

// The mark is written last, so a connection that fails by throwing leaves the store's marks as
// they were.
net::awaitable<void> BLEDeviceManager::connect_and_mark(std::string device_id, DeviceType device_type) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // A running scan answers its own request as cancelled.
  co_await cancel_scan();
  // The type's task must end first, or it could connect another marked device while this request
  // drops the others.
  co_await cancel_reconnects(std::nullopt, only(device_type), true);
  // Their own marks stay: they are the ones auto-reconnect falls back on.
  co_await disconnect_devices_of_type(device_type, device_id);
  co_await connect_device(device_id, device_type);
  _mark_in_store(device_id, device_type);
}

// The mark must be off before the restart, or auto-reconnect would pick this device up again. The
// restart then tries the other marked devices of the type, or clears its statuses if there are
// none. A device that is not saved has no type here, so both reconnect steps are skipped.
net::awaitable<void> BLEDeviceManager::disconnect_and_unmark(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  const auto stored_type = _saved_type(device_id);
  const auto type = stored_type ? parse_device_type(*stored_type) : std::nullopt;
  if (type) co_await cancel_reconnects(std::nullopt, only(*type), true);
  co_await disconnect_device(device_id);
  _let_go_in_store(device_id, stored_type);
  if (type) co_await restart_reconnect_for_type(*type, 0.0);
}

net::awaitable<void> BLEDeviceManager::forget_device(std::string device_id) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // Read before the row is removed, because the restart at the end still needs the type.
  const auto stored_type = _saved_type(device_id);
  const auto type = stored_type ? parse_device_type(*stored_type) : std::nullopt;
  // Without a link or a driver there is nothing to disconnect, but a background attempt may still
  // be after this device, so its type's task is stopped instead.
  if (has_client(device_id) || has_controller(device_id)) co_await disconnect_device(device_id);
  else co_await cancel_reconnects(only(device_id), std::nullopt, true);
  forget_trainer_target(device_id);
  _let_go_in_store(device_id, stored_type);
  storage_->remove_device(device_id);
  if (type) co_await restart_reconnect_for_type(*type, 0.0);
}

std::optional<std::string> BLEDeviceManager::_saved_type(const std::string& device_id) const {
  auto row = storage_->get_device(device_id);
  return row ? std::optional<std::string>(row->type) : std::nullopt;
}

void BLEDeviceManager::_mark_in_store(const std::string& device_id, const DeviceType& device_type) {
  const std::string stored_type(device_type_name(device_type));
  storage_->update_last_connected(device_id, stored_type);
  storage_->update_device_settings(device_id, Json{{"auto_connect", true}}, stored_type);
  if (device_type == DeviceType::trainer) storage_->set_connection_preferences(Json{{"last_trainer_id", device_id}});
  if (device_type == DeviceType::hrm) storage_->set_connection_preferences(Json{{"last_hrm_id", device_id}});
}

// Only preferences that name this device are reset. If it is the last trainer and another device
// the last monitor, just last_trainer_id becomes null; if neither matches, no preferences are
// written.
void BLEDeviceManager::_let_go_in_store(const std::string& device_id, const std::optional<std::string>& stored_type) {
  storage_->update_device_settings(device_id, Json{{"auto_connect", false}}, stored_type);
  const auto preferences = storage_->get_connection_preferences();
  Json changes = Json::object();
  if (preferences.last_trainer_id == device_id) changes["last_trainer_id"] = nullptr;
  if (preferences.last_hrm_id == device_id) changes["last_hrm_id"] = nullptr;
  if (!changes.empty()) storage_->set_connection_preferences(changes);
}

}  // namespace tavrin

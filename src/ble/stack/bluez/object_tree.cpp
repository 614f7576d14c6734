#include "ble/stack/bluez/object_tree.h"

#include <algorithm>

#include "ble/stack/bluez/names.h"
#include "ble/stack/uuid.h"

namespace tavrin::ble::bluez {
namespace {

template <typename T>
std::optional<T> value_of(const sdbus::Variant& value) {
  if (!value.containsValueOfType<T>()) return std::nullopt;
  return value.get<T>();
}

template <typename T>
void assign(T& field, const sdbus::Variant& value) {
  if (auto v = value_of<T>(value)) field = std::move(*v);
}

void assign_path(std::string& field, const sdbus::Variant& value) {
  if (auto v = value_of<sdbus::ObjectPath>(value)) field = std::move(*v);
}

void assign_uuid(std::string& field, const sdbus::Variant& value) {
  if (auto v = value_of<std::string>(value)) field = normalize_uuid(*v);
}

void apply(AdapterState& state, const std::string& key, const sdbus::Variant& value) {
  if (key == "Powered") assign(state.powered, value);
  else if (key == "PowerState") assign(state.power_state, value);
}

void apply(DeviceState& state, const std::string& key, const sdbus::Variant& value) {
  if (key == "Address") {
    assign(state.address, value);
  } else if (key == "Name") {
    if (auto v = value_of<std::string>(value)) state.name = std::move(*v);
  } else if (key == "UUIDs") {
    if (auto v = value_of<std::vector<std::string>>(value)) {
      state.uuids.clear();
      for (const auto& uuid : *v) state.uuids.push_back(normalize_uuid(uuid));
    }
  } else if (key == "Adapter") {
    assign_path(state.adapter, value);
  } else if (key == "Connected") {
    assign(state.connected, value);
  } else if (key == "ServicesResolved") {
    assign(state.services_resolved, value);
  }
}

void apply(ServiceState& state, const std::string& key, const sdbus::Variant& value) {
  if (key == "UUID") assign_uuid(state.uuid, value);
  else if (key == "Device") assign_path(state.device, value);
}

void apply(CharacteristicState& state, const std::string& key, const sdbus::Variant& value) {
  if (key == "UUID") assign_uuid(state.uuid, value);
  else if (key == "Service") assign_path(state.service, value);
}

template <typename State>
void apply_all(std::optional<State>& state, const Properties& properties) {
  if (!state) state.emplace();
  for (const auto& [key, value] : properties) apply(*state, key, value);
}

void add_interfaces(ObjectState& object, const Interfaces& interfaces) {
  for (const auto& [interface, properties] : interfaces) {
    if (interface == names::ADAPTER) apply_all(object.adapter, properties);
    else if (interface == names::DEVICE) apply_all(object.device, properties);
    else if (interface == names::GATT_SERVICE) apply_all(object.service, properties);
    else if (interface == names::GATT_CHARACTERISTIC) apply_all(object.characteristic, properties);
  }
}

}  // namespace

bool is_under(const std::string& path, const std::string& root) {
  if (path.size() == root.size()) return path == root;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

void ObjectTree::reset(const ManagedObjects& objects) {
  objects_.clear();
  for (const auto& [path, interfaces] : objects) add(path, interfaces);
}

void ObjectTree::replace_subtree(const std::string& root, const ManagedObjects& objects) {
  std::erase_if(objects_, [&](const auto& entry) { return is_under(entry.first, root); });
  for (const auto& [path, interfaces] : objects) {
    if (is_under(path, root)) add(path, interfaces);
  }
}

void ObjectTree::add(const std::string& path, const Interfaces& interfaces) {
  auto& object = objects_[path];
  add_interfaces(object, interfaces);
  if (object.empty()) objects_.erase(path);
}

void ObjectTree::remove(const std::string& path, const std::vector<std::string>& interfaces) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  auto& object = it->second;
  for (const auto& interface : interfaces) {
    if (interface == names::ADAPTER) object.adapter.reset();
    else if (interface == names::DEVICE) object.device.reset();
    else if (interface == names::GATT_SERVICE) object.service.reset();
    else if (interface == names::GATT_CHARACTERISTIC) object.characteristic.reset();
  }
  if (object.empty()) objects_.erase(it);
}

void ObjectTree::change(const std::string& path, const std::string& interface, const Properties& changed,
                        const std::vector<std::string>& invalidated) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  auto& object = it->second;
  auto update = [&](auto& state) {
    if (!state) return;
    for (const auto& [key, value] : changed) apply(*state, key, value);
  };
  if (interface == names::ADAPTER) update(object.adapter);
  else if (interface == names::DEVICE) update(object.device);
  else if (interface == names::GATT_SERVICE) update(object.service);
  else if (interface == names::GATT_CHARACTERISTIC) update(object.characteristic);
  // The advertised name is the one property that can go away.
  if (interface == names::DEVICE && object.device &&
      std::find(invalidated.begin(), invalidated.end(), "Name") != invalidated.end()) {
    object.device->name.reset();
  }
}

const ObjectState* ObjectTree::find(const std::string& path) const {
  auto it = objects_.find(path);
  return it == objects_.end() ? nullptr : &it->second;
}

const DeviceState* ObjectTree::device(const std::string& path) const {
  const auto* object = find(path);
  return object && object->device ? &*object->device : nullptr;
}

}  // namespace tavrin::ble::bluez

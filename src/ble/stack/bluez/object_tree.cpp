/*
 * Keeps a typed copy of BlueZ's objects, keyed by object path. Data enters in two steps: decode()
 * turns sdbus variants into plain values, then reset(), replace_subtree(), add() and change() pass
 * those through the apply() overloads, which pick out the known properties. An object stays in the
 * map only while it has at least one known interface. There is no locking, so updates and reads
 * must not overlap.
 */
#include "ble/stack/bluez/object_tree.h"

#include <algorithm>

#include "ble/stack/bluez/names.h"
#include "ble/stack/uuid.h"

namespace tavrin::ble::stack::bluez {
namespace {

// Picks the C++ type from the D-Bus signature: "as" is an array of strings, "ay" an array of
// bytes. A value of another type, such as a 16-bit integer ("n"), becomes monostate, which matches
// no field and so changes none.
Value decode(const sdbus::Variant& value) {
  const auto type = value.peekValueType();
  if (type == "b") return value.get<bool>();
  if (type == "s") return value.get<std::string>();
  if (type == "o") return std::string(value.get<sdbus::ObjectPath>());
  if (type == "as") return value.get<std::vector<std::string>>();
  if (type == "ay") return value.get<std::vector<std::uint8_t>>();
  return std::monostate{};
}

// T is deduced from the field, and a value holding another type leaves the field as it was.
template <typename T>
void assign(T& field, const Value& value) {
  if (const auto* v = std::get_if<T>(&value)) field = *v;
}

void assign_uuid(std::string& field, const Value& value) {
  if (const auto* v = std::get_if<std::string>(&value)) field = normalize_uuid(*v);
}

void apply(AdapterState& state, const std::string& key, const Value& value) {
  if (key == "Powered") assign(state.powered, value);
  else if (key == "PowerState") assign(state.power_state, value);
}

void apply(DeviceState& state, const std::string& key, const Value& value) {
  if (key == "Address") {
    assign(state.address, value);
  } else if (key == "Name") {
    // assign() would look for a std::optional<std::string>, which Value cannot hold, so the string
    // is taken out here.
    if (const auto* v = std::get_if<std::string>(&value)) state.name = *v;
  } else if (key == "UUIDs") {
    // The new list replaces the old one, so UUIDs that are no longer reported disappear.
    if (const auto* v = std::get_if<std::vector<std::string>>(&value)) {
      state.uuids.clear();
      for (const auto& uuid : *v) state.uuids.push_back(normalize_uuid(uuid));
    }
  } else if (key == "Adapter") {
    assign(state.adapter, value);
  } else if (key == "Connected") {
    assign(state.connected, value);
  } else if (key == "ServicesResolved") {
    assign(state.services_resolved, value);
  }
}

void apply(ServiceState& state, const std::string& key, const Value& value) {
  if (key == "UUID") assign_uuid(state.uuid, value);
  else if (key == "Device") assign(state.device, value);
}

void apply(CharacteristicState& state, const std::string& key, const Value& value) {
  if (key == "UUID") assign_uuid(state.uuid, value);
  else if (key == "Service") assign(state.service, value);
}

template <typename State>
void apply_all(std::optional<State>& state, const Properties& properties) {
  // An interface that comes without properties still counts as present. State that already exists
  // is kept, and only the properties given are overwritten.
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

Properties decode(const std::map<std::string, sdbus::Variant>& properties) {
  Properties out;
  for (const auto& [key, value] : properties) out.emplace(key, decode(value));
  return out;
}

Interfaces decode(const std::map<std::string, std::map<std::string, sdbus::Variant>>& interfaces) {
  Interfaces out;
  for (const auto& [interface, properties] : interfaces) out.emplace(interface, decode(properties));
  return out;
}

// Each level calls the overload for the level below: objects, interfaces, properties, then single
// values. Unknown interfaces and keys are still carried along here; they are dropped when the tree
// applies them.
ManagedObjects decode(
    const std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>& objects) {
  ManagedObjects out;
  for (const auto& [path, interfaces] : objects) out.emplace(path, decode(interfaces));
  return out;
}

bool is_under(const std::string& path, const std::string& root) {
  if (path.size() == root.size()) return path == root;
  // The slash check keeps siblings apart: "/org/bluez/hci0/dev_1" is under "/org/bluez/hci0", but
  // "/org/bluez/hci01" is not, as a '1' follows the prefix.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

void ObjectTree::reset(const ManagedObjects& objects) {
  objects_.clear();
  for (const auto& [path, interfaces] : objects) add(path, interfaces);
}

void ObjectTree::replace_subtree(const std::string& root, const ManagedObjects& objects) {
  // Erasing first drops objects that are missing from the new set; add() alone would merge into
  // old state and leave them in place.
  std::erase_if(objects_, [&](const auto& entry) { return is_under(entry.first, root); });
  for (const auto& [path, interfaces] : objects) {
    if (is_under(path, root)) add(path, interfaces);
  }
}

void ObjectTree::add(const std::string& path, const Interfaces& interfaces) {
  auto& object = objects_[path];
  add_interfaces(object, interfaces);
  // The lookup above creates the entry if it is missing, so an object with only unknown interfaces
  // has to be taken out again.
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
  // BlueZ may remove interfaces one by one, so the object goes only with its last known one. The
  // reference `object` is dead after this.
  if (object.empty()) objects_.erase(it);
}

void ObjectTree::change(const std::string& path, const std::string& interface, const Properties& changed,
                        const std::vector<std::string>& invalidated) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  auto& object = it->second;
  // Generic, so that each state type reaches its own apply() overload. An absent state is not
  // created: a partial change would leave its other fields at defaults that look like real values.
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
    // Runs after the changed values are applied, so a name listed both as changed and as
    // invalidated ends up absent.
    object.device->name.reset();
  }
}

// The pointer goes into the map: it survives changes to other objects, but not the removal of this
// one or a reset().
const ObjectState* ObjectTree::find(const std::string& path) const {
  auto it = objects_.find(path);
  return it == objects_.end() ? nullptr : &it->second;
}

// Null both for an unknown path and for an object that is not a device.
const DeviceState* ObjectTree::device(const std::string& path) const {
  const auto* object = find(path);
  return object && object->device ? &*object->device : nullptr;
}

}  // namespace tavrin::ble::stack::bluez

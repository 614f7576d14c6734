#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sdbus-c++/Types.h>

namespace tavrin::ble::stack::bluez {

// A property value of one of the types a central reads (object paths become
// strings); values of any other type are kept only as "present".
using Value = std::variant<std::monostate, bool, std::string, std::vector<std::string>, std::vector<std::uint8_t>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<std::string, Interfaces>;

// sdbus variants belong to the thread that read them; these plain copies can
// go anywhere.
Properties decode(const std::map<std::string, sdbus::Variant>& properties);
Interfaces decode(const std::map<std::string, std::map<std::string, sdbus::Variant>>& interfaces);
ManagedObjects decode(const std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>& objects);

struct AdapterState {
  bool powered = false;
  std::string power_state;  // "off-blocked", ...; empty when bluetoothd does not offer it
};

struct DeviceState {
  std::string address;
  std::optional<std::string> name;
  std::vector<std::string> uuids;  // lower-case 128-bit
  std::string adapter;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceState {
  std::string uuid;  // lower-case 128-bit
  std::string device;
};

struct CharacteristicState {
  std::string uuid;  // lower-case 128-bit
  std::string service;
};

// The interfaces of one object that a central uses.
struct ObjectState {
  std::optional<AdapterState> adapter;
  std::optional<DeviceState> device;
  std::optional<ServiceState> service;
  std::optional<CharacteristicState> characteristic;

  bool empty() const noexcept { return !adapter && !device && !service && !characteristic; }
};

// A copy of what BlueZ exports, kept current from its object-manager and
// property signals. Values of the wrong type are ignored.
class ObjectTree {
 public:
  void reset(const ManagedObjects& objects);
  // Replaces the objects at and under `root` with those of `objects` there.
  void replace_subtree(const std::string& root, const ManagedObjects& objects);

  void add(const std::string& path, const Interfaces& interfaces);
  void remove(const std::string& path, const std::vector<std::string>& interfaces);
  // Changes to an object or interface it does not hold are ignored.
  void change(const std::string& path, const std::string& interface, const Properties& changed,
              const std::vector<std::string>& invalidated);

  const ObjectState* find(const std::string& path) const;
  const DeviceState* device(const std::string& path) const;
  const std::map<std::string, ObjectState>& objects() const noexcept { return objects_; }

 private:
  std::map<std::string, ObjectState> objects_;
};

// True for `root` itself and for every path below it.
bool is_under(const std::string& path, const std::string& root);

}  // namespace tavrin::ble::stack::bluez

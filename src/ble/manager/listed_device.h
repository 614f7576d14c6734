#pragma once
#include <string>
#include <vector>

namespace tavrin::ble::manager {

// A device as a scan lists it, and as a simulated device is answered once
// added. `type` is the type it is listed under: for a saved device the type
// as stored, which may be one the program does not know.
struct ListedDevice {
  std::string id;
  std::string name;
  std::string type;
  bool connected = false;

  bool operator==(const ListedDevice&) const = default;
};

using DeviceList = std::vector<ListedDevice>;

}  // namespace tavrin::ble::manager

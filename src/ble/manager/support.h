#pragma once
#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "core/types/device_type.h"

#include "storage/store_view.h"

// Helpers shared by the manager's source files; not part of its interface.
namespace tavrin::ble::manager::support {

// Saves a store row with just these three values: the store keeps an
// existing row's settings and last-connected time.
storage::StoreChange saved_row(std::string id, std::string name, DeviceType type);

// A simulated device as the store and the answers name it.
struct SimulatedDevice {
  const char* id;
  const char* name;
  DeviceType type;
};
extern const SimulatedDevice SIMULATED_TRAINER;
extern const SimulatedDevice SIMULATED_HRM;

// The manager's log channel, "tavrin.ble.manager".
spdlog::logger& logger();

// The text of a failure as riders and logs see it: its message, or the kind
// of failure when the message is empty (a timeout, a cancellation).
std::string describe(const std::exception_ptr& error);

}  // namespace tavrin::ble::manager::support

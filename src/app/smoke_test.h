#pragma once
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "core/types/measurements.h"

namespace tavrin::ble::manager {
class BLEDeviceManager;
}  // namespace tavrin::ble::manager

namespace tavrin::app {

// The BLE smoke test of the server's --test mode: finds a trainer (or takes
// `address`), connects it through the manager as the API does, prints the
// first measurements on standard output and disconnects. True when ten
// measurements arrived within 60 s. Creates the process's manager, and
// reports a failure of the scan, the connection or the whole run (120 s)
// on standard error. Blocks the calling thread, which must not be the
// manager's loop.
bool ble_manager_run_test(std::optional<std::string> address);

// The same test through a given manager, printing to `out`; failures other
// than a missing trainer or too few measurements are thrown.
bool run_smoke_test(ble::manager::BLEDeviceManager& manager, std::optional<std::string> address, std::ostream& out);

// The printed line of one trainer measurement, made at local time `now`.
std::string measurement_line(const TrainerMeasurements& data, std::chrono::system_clock::time_point now);

}  // namespace tavrin::app

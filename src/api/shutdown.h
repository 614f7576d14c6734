#pragma once

namespace tavrin::ble::manager {
class BLEDeviceManager;
}  // namespace tavrin::ble::manager

namespace tavrin::api {

// Ends the process with `status` after letting go of the radio: a running
// scan and the reconnect attempts stop and every device is disconnected
// (BLEDeviceManager::shut_down, given at most 1.5 s so that the whole stop
// fits in 2 s), then the log is flushed. Only the first call decides the
// status; a later one waits for the end. Never on the BLE loop's thread.
[[noreturn]] void stop_and_exit(ble::manager::BLEDeviceManager& manager, int status);

}  // namespace tavrin::api

#pragma once
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/runtime/clock.h"

namespace tavrin::ble::drivers {

// The trainer drivers' log channel, "tavrin.ble.trainer".
spdlog::logger& trainer_log();

// Logs a line that must show at the default level (ERROR), and copies it to
// the BTLE trace log when BLE_TRANSMIT_LOG_ENABLED is built in.
void log_transmit(const std::string& line);

// Timing lines of one trainer command ("BLE_PROFILE {operation} ..."), in
// milliseconds with one decimal. Without BLE_PROFILE_ENABLED built in it
// measures and writes nothing.
class ProfileTimer {
 public:
  ProfileTimer(std::string_view operation, std::string_view protocol, std::string_view address);
  // Time since the previous step (or the start).
  void step(std::string_view name);
  // A line without time: "BLE_PROFILE {operation} {text}".
  void note(std::string_view text);
  // Time of the whole call.
  void done();

 private:
  std::string operation_;
  std::string prefix_;
  runtime::Clock::time_point start_;
  runtime::Clock::time_point last_;
};

}  // namespace tavrin::ble::drivers

#pragma once
#include <optional>
#include <string>

#include "core/types/device_type.h"

namespace tavrin::ble::manager {

enum class ReconnectState {
  waiting,     // in the pause before a pass, or after a failed attempt
  connecting,  // an attempt runs
};

// Where the auto-reconnect of one device stands: what the back-off task
// publishes for the readers of other threads (the status answer, the device
// list). At most one device of each type has one.
struct ReconnectStatus {
  std::string id;
  DeviceType type = DeviceType::trainer;
  ReconnectState state = ReconnectState::waiting;
  int attempt = 0;                        // the pass, counted from 1
  std::optional<double> next_attempt_at;  // wall-clock seconds, while a pause runs
  std::optional<std::string> last_error;  // the failure of its last attempt
};

}  // namespace tavrin::ble::manager

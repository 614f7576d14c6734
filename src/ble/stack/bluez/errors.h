#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

#include "core/util/net.h"

namespace tavrin::ble::stack::bluez {

// Failures reach the rider as they stand, so each says in plain words what
// went wrong and keeps BlueZ's own error name and message. Adapter problems
// are worded for the adapter probe: an adapter that is off says "powered
// off"; a missing adapter or Bluetooth service says none of the phrases that
// the probe reads as "off".

bool is_error(const sdbus::Error& error, const char* name);

// "`what`: BlueZ's message (its error name)".
std::runtime_error failure(std::string_view what, const sdbus::Error& error);

std::runtime_error bus_unreachable(const sdbus::Error& cause);
std::runtime_error service_missing(const sdbus::Error& cause);
std::runtime_error adapter_missing();
// `blocked`: rfkill holds the radio off. `cause`: BlueZ's refusal, if any.
std::runtime_error adapter_off(const std::string& adapter_path, bool blocked, const sdbus::Error* cause = nullptr);

// Runs `op` again while BlueZ answers that an operation of its kind is in
// progress: BlueZ refuses a second one while one is pending, and the pending
// one ends quickly. Gives up after about a second with the last refusal.
net::awaitable<sdbus::MethodReply> retry_in_progress(std::function<net::awaitable<sdbus::MethodReply>()> op);

}  // namespace tavrin::ble::stack::bluez

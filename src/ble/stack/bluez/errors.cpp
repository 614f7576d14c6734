/*
 * Turns D-Bus errors into exceptions with readable text, and repeats an operation that BlueZ
 * refuses as already in progress. The builders return the exception instead of throwing it, so the
 * throw stays with the caller. The bus and service messages go through failure(), which words a
 * denied access separately; the adapter messages are put together on their own, as there may be no
 * D-Bus error behind them.
 */
#include "ble/stack/bluez/errors.h"

#include <array>

#include <fmt/format.h>

#include "ble/stack/bluez/names.h"
#include "core/runtime/clock.h"

namespace tavrin::ble::stack::bluez {
namespace {

std::string describe(const sdbus::Error& error) {
  if (error.getMessage().empty()) return error.getName();
  return fmt::format("{} ({})", error.getMessage(), error.getName());
}

// Takes what follows the last slash: "/org/bluez/hci0" gives "hci0". Without a slash, npos + 1
// wraps to 0 and the whole string comes back.
std::string adapter_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

bool is_error(const sdbus::Error& error, const char* name) { return error.getName() == name; }

std::runtime_error failure(std::string_view what, const sdbus::Error& error) {
  if (is_error(error, names::ERROR_ACCESS_DENIED)) {
    return std::runtime_error(fmt::format(
        "{}: access denied by the system ({}); this user needs permission to use Bluetooth", what, describe(error)));
  }
  return std::runtime_error(fmt::format("{}: {}", what, describe(error)));
}

std::runtime_error bus_unreachable(const sdbus::Error& cause) {
  return failure("Cannot reach the system D-Bus, through which Bluetooth is used", cause);
}

std::runtime_error service_missing(const sdbus::Error& cause) {
  // A denied access does not show that bluetoothd is down, so it must not be worded as "not
  // running".
  if (is_error(cause, names::ERROR_ACCESS_DENIED)) return failure("Cannot use the Bluetooth service", cause);
  return failure("The Bluetooth service (bluetoothd) is not running", cause);
}

std::runtime_error adapter_missing() {
  return std::runtime_error("No Bluetooth adapter was found: plug one in, or check that the system has detected it");
}

std::runtime_error adapter_off(const std::string& adapter_path, bool blocked, const sdbus::Error* cause) {
  const auto name = adapter_name(adapter_path);
  auto text = blocked ? fmt::format("Bluetooth is powered off: adapter {} is blocked by rfkill; unblock it and turn "
                                    "Bluetooth on",
                                    name)
                      : fmt::format("Bluetooth is powered off on adapter {}: turn it on and try again", name);
  if (cause) text += fmt::format(" ({})", describe(*cause));
  return std::runtime_error(text);
}

net::awaitable<sdbus::MethodReply> retry_in_progress(std::function<net::awaitable<sdbus::MethodReply>()> op) {
  static constexpr std::array<double, 5> pauses{0.05, 0.1, 0.2, 0.25, 0.4};
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      co_return co_await op();
    } catch (const sdbus::Error& e) {
      // Five pauses, 1.0 s in total, allow six attempts. The refusal of attempt 5 is rethrown,
      // which also keeps pauses[attempt] in range.
      if (!is_error(e, names::ERROR_IN_PROGRESS) || attempt == pauses.size()) throw;
    }
    // The wait stands outside the handler because co_await is not allowed inside a catch block.
    co_await runtime::sleep_for(runtime::Seconds(pauses[attempt]));
  }
}

}  // namespace tavrin::ble::stack::bluez

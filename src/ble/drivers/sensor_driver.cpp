/*
 * Keeps the logging and error rules of the sensor drivers in one place outside the template:
 * subscription failures go back to the caller, while failures in handling a value end here.
 */
#include "ble/drivers/sensor_driver.h"

#include "core/logging_setup.h"
#include "core/metrics.h"
#include "core/runtime/errors.h"

namespace tavrin::ble::drivers {

net::awaitable<void> subscribe_logged(stack::Client& client, std::string characteristic, stack::NotifyHandler handler,
                                      SensorLogging logging) {
  try {
    co_await client.start_notify(std::move(characteristic), std::move(handler));
  } catch (const std::exception& e) {
    if (!runtime::is_cancellation(std::current_exception()))
      logging::channel(logging.channel)->error("Failed to start {} notifications: {}", logging.kind, e.what());
    // Outside the if, so cancellations are rethrown too.
    throw;
  }
}

void handle_logged(SensorLogging logging, const std::function<void()>& handle) {
  try {
    handle();
  } catch (const std::exception& e) {
    log_dropped(logging, e.what());
  } catch (...) {
    log_dropped(logging, "unknown error");
  }
}

void log_dropped(SensorLogging logging, std::string_view message) {
  // Malformed values and throwing callbacks both arrive here, so the counter covers both.
  metrics::count_decode_error();
  logging::channel(logging.channel)->error("Error handling {} notification: {}", logging.kind, message);
}

}  // namespace tavrin::ble::drivers

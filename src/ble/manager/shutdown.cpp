// Letting go of the radio before the process ends.
#include <exception>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"

namespace tavrin::ble::manager {

using support::logger;

net::awaitable<void> BLEDeviceManager::shut_down() {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  // Set before the first await: the silent-link watchdog reads it before it asks or recycles a
  // link, so it starts neither from here on.
  shutting_down_ = true;
  if (co_await cancel_scan()) logger().info("Scan cancelled for shutdown");
  co_await cancel_reconnects(std::nullopt, std::nullopt, true, 0.5);
  co_await _cancel_pending_connects(0.5);
  // Taken after the cancellations, so that a link which came up during their waits is listed too.
  const auto ids = connected_device_ids();
  logger().info("Shutting down: disconnecting {} device(s)", ids.size());
  for (const auto& id : ids) {
    // One device's failure must not keep the rest connected.
    try {
      co_await disconnect_device(id);
    } catch (const std::exception& e) {
      logger().warn("Could not disconnect {} on shutdown: {}", id, e.what());
    }
  }
}

}  // namespace tavrin::ble::manager

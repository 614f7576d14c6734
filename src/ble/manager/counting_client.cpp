/*
 * Wraps the driver's handler so that a NotificationScope lives for the whole call; the wrapper
 * owns the counters and handler and does not refer to this client.
 */
#include "ble/manager/counting_client.h"

namespace tavrin::ble::manager {

net::awaitable<void> CountingClient::start_notify(std::string characteristic_uuid, stack::NotifyHandler handler) {
  stack::NotifyHandler counted = [counters = counters_, handler = std::move(handler)](std::span<const std::uint8_t> value) {
    const metrics::NotificationScope scope(*counters);
    handler(value);
  };
  return link_->start_notify(std::move(characteristic_uuid), std::move(counted));
}

}  // namespace tavrin::ble::manager

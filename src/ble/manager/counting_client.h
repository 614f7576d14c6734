#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ble/stack/central.h"
#include "core/metrics.h"

namespace tavrin::ble::manager {

// The link a driver is given: the device's client, whose notifications are
// counted on the device (metrics::NotificationScope) before the driver's
// handler sees them. Everything else passes straight through. The manager
// keeps the client itself in its maps; only drivers hold this.
class CountingClient final : public stack::Client {
 public:
  CountingClient(std::shared_ptr<stack::Client> link, std::shared_ptr<metrics::DeviceCounters> counters)
      : link_(std::move(link)), counters_(std::move(counters)) {}

  const std::string& address() const override { return link_->address(); }
  net::awaitable<void> connect() override { return link_->connect(); }
  bool is_connected() const override { return link_->is_connected(); }
  net::awaitable<void> disconnect() override { return link_->disconnect(); }
  std::vector<std::string> services() const override { return link_->services(); }
  bool has_characteristic(const std::string& characteristic_uuid) const override {
    return link_->has_characteristic(characteristic_uuid);
  }
  net::awaitable<void> start_notify(std::string characteristic_uuid, stack::NotifyHandler handler) override;
  net::awaitable<void> write(std::string characteristic_uuid, stack::Bytes value, bool with_response) override {
    return link_->write(std::move(characteristic_uuid), std::move(value), with_response);
  }
  net::awaitable<stack::Bytes> read(std::string characteristic_uuid) override {
    return link_->read(std::move(characteristic_uuid));
  }

 private:
  std::shared_ptr<stack::Client> link_;
  std::shared_ptr<metrics::DeviceCounters> counters_;
};

}  // namespace tavrin::ble::manager

#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble/stack/bluez/session.h"
#include "ble/stack/central.h"
#include "core/runtime/clock.h"
#include "core/runtime/event.h"

namespace tavrin::ble::stack::bluez {

class BluezCentral;

// A link to one device through BlueZ. A link counts as up only once its GATT
// services are resolved and exported; it drops when BlueZ reports it
// disconnected, when the device or its adapter goes away, or when
// bluetoothd does.
class BluezClient : public Client, public std::enable_shared_from_this<BluezClient> {
 public:
  BluezClient(std::shared_ptr<BluezCentral> central, std::string address, double connect_timeout_s,
              DropHandler on_drop);

  const std::string& address() const override { return address_; }
  net::awaitable<void> connect() override;
  bool is_connected() const override { return link_up_; }
  // Does not call the drop handler.
  net::awaitable<void> disconnect() override;
  std::vector<std::string> services() const override { return services_; }
  bool has_characteristic(const std::string& characteristic_uuid) const override;
  net::awaitable<void> start_notify(std::string characteristic_uuid, NotifyHandler handler) override;
  net::awaitable<void> write(std::string characteristic_uuid, Bytes value, bool with_response) override;
  net::awaitable<Bytes> read(std::string characteristic_uuid) override;

 private:
  using Deadline = runtime::Clock::time_point;

  net::awaitable<std::string> locate(std::string adapter, Deadline deadline);
  net::awaitable<void> bring_up(Deadline deadline);
  net::awaitable<void> settle_after_abort(Deadline deadline);
  void take_inventory();
  // Waits until `done` holds, re-testing it on every change BlueZ reports;
  // false when the deadline passes first.
  net::awaitable<bool> wait_until(std::function<bool()> done, Deadline deadline);

  const DeviceState* device() const;
  bool device_connected() const;
  std::string characteristic_path(const std::string& characteristic_uuid) const;
  std::runtime_error timed_out() const;
  std::runtime_error dropped_while_resolving() const;
  void on_change(const Change& change);
  void link_lost(const char* why);
  // Closes a link left half made, without waiting for it.
  void abandon();

  std::shared_ptr<BluezCentral> central_;
  std::string address_;
  double connect_timeout_s_;
  DropHandler on_drop_;

  std::shared_ptr<Session> session_;
  std::string device_path_;
  Session::Subscription watch_;
  std::shared_ptr<runtime::Event> changed_;  // set, and replaced, on each change
  bool link_up_ = false;
  bool saw_connected_ = false;   // since the current connect began
  bool lost_connected_ = false;  // ... and then saw it go again

  std::vector<std::string> services_;                   // UUIDs
  std::map<std::string, std::string> characteristics_;  // UUID to object path
  std::map<std::string, NotifyHandler> notify_;         // object path to handler, for this link
};

}  // namespace tavrin::ble::stack::bluez

#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ble/stack/bluez/session.h"
#include "ble/stack/central.h"
#include "core/runtime/async_lock.h"

namespace tavrin::ble::stack::bluez {

// The BLE central on Linux: BlueZ through its D-Bus API. Construction
// touches no bus (any thread): the first operation connects.
class BluezCentral : public Central, public std::enable_shared_from_this<BluezCentral> {
 public:
  explicit BluezCentral(net::any_io_executor loop) : loop_(std::move(loop)) {}

  net::awaitable<std::vector<Advertisement>> discover(double seconds) override;
  std::shared_ptr<Client> make_client(const std::string& address, double connect_timeout_s,
                                      DropHandler on_drop) override;
  void watch(RadioStatusHandler handler) override;

  net::any_io_executor executor() const { return loop_; }

  // The live session: opened on first use, and again after bluetoothd went
  // away or the bus connection broke.
  net::awaitable<std::shared_ptr<Session>> session();

 private:
  net::any_io_executor loop_;
  runtime::AsyncLock open_lock_;
  std::shared_ptr<Session> session_;
};

}  // namespace tavrin::ble::stack::bluez

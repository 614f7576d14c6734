#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/stack/central.h"
#include "ble/stack/sim/peripheral.h"

namespace tavrin::ble::stack::sim {

// A radio with scripted peripherals, so that the whole program can run and
// be tested without Bluetooth.
class Radio : public Central, public std::enable_shared_from_this<Radio> {
 public:
  explicit Radio(net::any_io_executor loop);

  // Adds or replaces (by address) a peripheral.
  void add(std::shared_ptr<Peripheral> peripheral);
  void remove(const std::string& address);
  // Looks a peripheral up by address, ignoring case.
  std::shared_ptr<Peripheral> find(const std::string& address) const;
  const std::vector<std::shared_ptr<Peripheral>>& peripherals() const noexcept { return peripherals_; }

  // When set, discoveries fail with this text (an adapter that is off, ...).
  std::optional<std::string> discovery_failure;

  // The adapter's power. Switching it off drops every link, and discoveries
  // and connections fail until it is back on, as with a real adapter; the
  // watch hears each change.
  void set_powered(bool on);
  bool powered() const noexcept { return powered_; }
  // Why an operation cannot run while the adapter is off.
  static constexpr const char* POWERED_OFF = "Bluetooth is powered off: turn it on and try again";

  net::awaitable<std::vector<Advertisement>> discover(double seconds) override;
  std::shared_ptr<Client> make_client(const std::string& address, double connect_timeout_s,
                                      DropHandler on_drop) override;
  void watch(RadioStatusHandler handler) override { watcher_ = std::move(handler); }

  net::any_io_executor executor() const { return loop_; }

 private:
  // Throws when the adapter is off or discoveries are set to fail.
  void require_discovery() const;

  net::any_io_executor loop_;
  std::vector<std::shared_ptr<Peripheral>> peripherals_;
  bool powered_ = true;
  RadioStatusHandler watcher_;
};

// The devices the simulated radio offers when the program runs with
// TAVRIN_BLE_BACKEND=sim.
void add_default_peripherals(Radio& radio);

}  // namespace tavrin::ble::stack::sim

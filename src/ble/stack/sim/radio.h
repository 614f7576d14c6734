#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/stack/central.h"
#include "ble/stack/sim/peripheral.h"

namespace tavrin::ble::sim {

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

  net::awaitable<std::vector<Advertisement>> discover(double seconds) override;
  std::shared_ptr<Client> make_client(const std::string& address, double connect_timeout_s,
                                      DropHandler on_drop) override;

  net::any_io_executor executor() const { return loop_; }

 private:
  net::any_io_executor loop_;
  std::vector<std::shared_ptr<Peripheral>> peripherals_;
};

// The devices the simulated radio offers when the program runs with
// TAVRIN_BLE_BACKEND=sim.
void add_default_peripherals(Radio& radio);

}  // namespace tavrin::ble::sim

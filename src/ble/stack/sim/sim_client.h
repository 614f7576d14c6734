/*
 * Offers the program connect, read, write and subscribe calls on a simulated device, with a
 * private side through which the device delivers values and reports a lost link. A client must be
 * owned by a shared pointer, because its posted callbacks take shared or weak copies of it.
 */
#pragma once
#include <map>
#include <memory>
#include <string>

#include "ble/stack/central.h"
#include "ble/stack/sim/radio.h"

namespace tavrin::ble::stack::sim {

// A central's link to a simulated peripheral.
class SimClient : public Client, public std::enable_shared_from_this<SimClient> {
 public:
  SimClient(std::shared_ptr<Radio> radio, std::string address, double connect_timeout_s, DropHandler on_drop);
  ~SimClient() override;

  const std::string& address() const override { return address_; }
  net::awaitable<void> connect() override;
  bool is_connected() const override { return peer_ != nullptr; }
  net::awaitable<void> disconnect() override;
  std::vector<std::string> services() const override;
  bool has_characteristic(const std::string& characteristic_uuid) const override;
  net::awaitable<void> start_notify(std::string characteristic_uuid, NotifyHandler handler) override;
  net::awaitable<void> write(std::string characteristic_uuid, Bytes value, bool with_response) override;
  net::awaitable<Bytes> read(std::string characteristic_uuid) override;

 private:
  friend class Peripheral;
  // Called by the peripheral.
  void deliver(const std::string& characteristic, Bytes value);
  void link_lost();

  // Throws unless the link is up and the device lists the characteristic. UUIDs are compared
  // exactly, so their case matters.
  void require_link(const std::string& characteristic) const;
  void unlink();

  std::shared_ptr<Radio> radio_;
  std::string address_;
  double connect_timeout_s_;
  DropHandler on_drop_;
  // Set just while linked. It keeps a device alive that the radio has since removed.
  std::shared_ptr<Peripheral> peer_;
  // The current link's subscriptions, by characteristic; unlink() empties them.
  std::map<std::string, std::shared_ptr<NotifyHandler>> handlers_;
};

}  // namespace tavrin::ble::stack::sim

/*
 * Implements a central's link to a simulated device. The link is a pair of pointers, the client's
 * peer and the device's pointer back, which connect() sets and unlink() clears together.
 * Notifications and drop reports are posted to the radio's loop, so handlers do not run inside the
 * call that caused them. A client can connect again after its link ends, but must subscribe anew.
 */
#include "ble/stack/sim/sim_client.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/runtime/clock.h"

namespace tavrin::ble::stack::sim {

SimClient::SimClient(std::shared_ptr<Radio> radio, std::string address, double connect_timeout_s,
                     DropHandler on_drop)
    : radio_(std::move(radio)),
      address_(std::move(address)),
      connect_timeout_s_(connect_timeout_s),
      on_drop_(std::move(on_drop)) {}

// Unlinks without a drop report, as shared_from_this() cannot be used in a destructor. Without
// this the device would keep a dangling pointer to the client.
SimClient::~SimClient() { unlink(); }

net::awaitable<void> SimClient::connect() {
  if (peer_) co_return;
  if (!radio_->powered())
    throw std::runtime_error(fmt::format("Cannot connect to {}: {}", address_, Radio::POWERED_OFF));
  auto peer = radio_->find(address_);
  if (peer && peer->refuse_connections)
    throw std::runtime_error(fmt::format("Connection to {} was refused", address_));
  // An absent, silent or already connected device costs the caller the whole timeout, whereas a
  // refusal fails at once.
  if (!peer || peer->never_answer || peer->connected()) {
    co_await runtime::sleep_for(runtime::Seconds(connect_timeout_s_));
    if (!peer) throw std::runtime_error(fmt::format("Device with address {} was not found", address_));
    throw std::runtime_error(fmt::format("Connection to {} timed out after {}s", address_, connect_timeout_s_));
  }
  // A link takes a moment to come up, and a cancellation may land there.
  co_await runtime::sleep_for(runtime::Seconds(0.01));
  // Other work ran during the wait. Without this second check, two clients connecting at the same
  // time could both claim the device.
  if (peer->connected() || peer->refuse_connections || !radio_->powered())
    throw std::runtime_error(fmt::format("Connection to {} was refused", address_));
  peer_ = peer;
  // Both sides are set before on_connected(), so the device already counts as connected there.
  peer_->link_ = this;
  peer_->on_connected(radio_->executor());
}

net::awaitable<void> SimClient::disconnect() {
  if (!peer_) co_return;
  unlink();
  // Like a real stack, report the closed link to the drop handler too.
  net::post(radio_->executor(), [self = shared_from_this()] {
    // The captured shared pointer keeps the client alive until its handler has run.
    if (self->on_drop_) self->on_drop_(*self);
  });
  co_return;
}

std::vector<std::string> SimClient::services() const { return peer_ ? peer_->services() : std::vector<std::string>{}; }

bool SimClient::has_characteristic(const std::string& characteristic_uuid) const {
  if (!peer_) return false;
  const auto all = peer_->characteristics();
  return std::find(all.begin(), all.end(), characteristic_uuid) != all.end();
}

void SimClient::require_link(const std::string& characteristic) const {
  if (!peer_) throw std::runtime_error(fmt::format("Not connected to {}", address_));
  if (!has_characteristic(characteristic))
    throw std::runtime_error(fmt::format("Characteristic {} was not found on {}", characteristic, address_));
}

net::awaitable<void> SimClient::start_notify(std::string characteristic_uuid, NotifyHandler handler) {
  require_link(characteristic_uuid);
  // Stored before the device is told, so a value it sends from on_subscribed() finds its handler.
  // Subscribing again replaces the handler, but a value already posted keeps the old one through
  // its shared pointer.
  handlers_[characteristic_uuid] = std::make_shared<NotifyHandler>(std::move(handler));
  peer_->on_subscribed(characteristic_uuid);
  co_return;
}

net::awaitable<void> SimClient::write(std::string characteristic_uuid, Bytes value, bool with_response) {
  require_link(characteristic_uuid);
  // Keeps the device alive while on_write() is suspended, even if the link ends meanwhile.
  auto peer = peer_;
  peer->record_write({characteristic_uuid, value, with_response});
  co_await peer->on_write(std::move(characteristic_uuid), std::move(value), with_response);
}

net::awaitable<Bytes> SimClient::read(std::string characteristic_uuid) {
  require_link(characteristic_uuid);
  auto peer = peer_;
  // A hung link answers nothing until the hang ends; the link may go first.
  const auto self = shared_from_this();
  while (peer->hung() && peer_ == peer) co_await peer->hang_over();
  // The end of the hang and the loss of the link wake the read through the same event, so this
  // turns a lost link into an error.
  require_link(characteristic_uuid);
  co_return co_await peer->on_read(std::move(characteristic_uuid));
}

void SimClient::deliver(const std::string& characteristic, Bytes value) {
  auto it = handlers_.find(characteristic);
  if (it == handlers_.end()) return;
  net::post(radio_->executor(), [self = weak_from_this(), handler = it->second, value = std::move(value)] {
    auto client = self.lock();
    // Values still in flight when the link went down are lost, as on air.
    if (client && client->peer_) (*handler)(value);
  });
}

void SimClient::link_lost() {
  if (!peer_) return;
  unlink();
  net::post(radio_->executor(), [self = shared_from_this()] {
    if (self->on_drop_) self->on_drop_(*self);
  });
}

void SimClient::unlink() {
  if (!peer_) return;
  // Moved out first, so the client already counts as disconnected while the device's hooks run,
  // and a nested call returns early. The local pointer keeps the device alive until
  // on_disconnected() returns.
  auto peer = std::move(peer_);
  peer_.reset();
  handlers_.clear();
  peer->link_ = nullptr;
  peer->end_hang_waits();
  peer->on_disconnected();
}

}  // namespace tavrin::ble::stack::sim

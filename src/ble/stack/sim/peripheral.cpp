/*
 * Supplies the default behaviour of a simulated device: writes are accepted and ignored, reads
 * fail, and notifications pass to the client that holds the link. The client sets and clears the
 * link pointer, so the code here just tests it. During a hang, notifications are discarded, not
 * queued, and reads share one event to wait on.
 */
#include "ble/stack/sim/peripheral.h"

#include <stdexcept>
#include <utility>

#include "ble/stack/sim/sim_client.h"

namespace tavrin::ble::stack::sim {

Peripheral::Peripheral(std::string address, std::optional<std::string> name,
                       std::optional<std::vector<std::string>> advertised_services)
    : address_(std::move(address)), name_(std::move(name)), advertised_(std::move(advertised_services)) {}

Peripheral::~Peripheral() = default;

Advertisement Peripheral::advertisement() const { return {address_, name_, advertised_}; }

net::awaitable<void> Peripheral::on_write(std::string, Bytes, bool) { co_return; }

net::awaitable<Bytes> Peripheral::on_read(std::string characteristic) {
  throw std::runtime_error("Characteristic " + characteristic + " is not readable");
  // Makes this function a coroutine, so the error above is raised when the caller awaits the read,
  // not at the call.
  co_return Bytes{};
}

void Peripheral::notify(const std::string& characteristic, Bytes value) {
  if (link_ && !hung_) link_->deliver(characteristic, std::move(value));
}

void Peripheral::record_write(Write write) {
  writes_.push_back(std::move(write));
  if (writes_.size() > MAX_KEPT_WRITES) writes_.pop_front();
}

void Peripheral::set_hung(bool hung) {
  hung_ = hung;
  if (!hung) end_hang_waits();
}

net::awaitable<void> Peripheral::hang_over() {
  if (!hang_over_) hang_over_ = std::make_shared<runtime::Event>();
  // This copy keeps the event alive, since end_hang_waits() empties the member before it sets the
  // event.
  const auto over = hang_over_;
  co_await over->wait();
}

void Peripheral::end_hang_waits() {
  if (auto over = std::exchange(hang_over_, nullptr)) over->set();
}

void Peripheral::drop_link() {
  if (link_) link_->link_lost();
}

}  // namespace tavrin::ble::stack::sim

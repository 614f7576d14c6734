/*
 * Keeps the simulated devices and the adapter's power state, and makes the clients that look their
 * device up here when they connect. A discovery waits out its full time and then lists the devices
 * as they stand at the end, so one added during the wait is heard.
 */
#include "ble/stack/sim/radio.h"

#include <algorithm>
#include <stdexcept>

#include "ble/stack/sim/sim_client.h"
#include "core/runtime/clock.h"
#include "core/util/text.h"

namespace tavrin::ble::stack::sim {
Radio::Radio(net::any_io_executor loop) : loop_(std::move(loop)) {}

void Radio::add(std::shared_ptr<Peripheral> peripheral) {
  remove(peripheral->address());
  peripherals_.push_back(std::move(peripheral));
}

void Radio::remove(const std::string& address) {
  std::erase_if(peripherals_, [&](const auto& p) { return iequals(p->address(), address); });
}

std::shared_ptr<Peripheral> Radio::find(const std::string& address) const {
  for (const auto& p : peripherals_)
    if (iequals(p->address(), address)) return p;
  return nullptr;
}

void Radio::set_powered(bool on) {
  if (on == powered_) return;
  // Set before the links drop and the watcher runs, so both find powered() up to date.
  powered_ = on;
  // Drop handlers are posted to the loop, not called here, so they cannot change the list during
  // this walk.
  if (!on)
    for (const auto& p : peripherals_) p->drop_link();
  if (watcher_) watcher_(on ? RadioStatus{} : RadioStatus{RadioState::off, POWERED_OFF});
}

void Radio::require_discovery() const {
  if (!powered_) throw std::runtime_error(POWERED_OFF);
  if (discovery_failure) throw std::runtime_error(*discovery_failure);
}

net::awaitable<std::vector<Advertisement>> Radio::discover(double seconds) {
  require_discovery();
  co_await runtime::sleep_for(runtime::Seconds(seconds));
  // Checked again because the power or the failure text may have changed during the wait.
  require_discovery();
  std::vector<Advertisement> heard;
  for (const auto& p : peripherals_)
    if (p->advertising && !p->connected()) heard.push_back(p->advertisement());
  co_return heard;
}

std::shared_ptr<Client> Radio::make_client(const std::string& address, double connect_timeout_s,
                                           DropHandler on_drop) {
  return std::make_shared<SimClient>(shared_from_this(), address, connect_timeout_s, std::move(on_drop));
}

}  // namespace tavrin::ble::stack::sim

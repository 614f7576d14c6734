/*
 * Scans for Bluetooth LE devices and hands out clients, all over one shared BlueZ session. Scans
 * and connecting clients both go through session(), which reuses the live session or opens a new
 * one under a lock. A scan collects devices from change reports while discovery runs, then reads
 * the session's object list once more for the final answer. The radio watch runs as a task of its
 * own and refers to the central only weakly.
 */
#include "ble/stack/bluez/bluez_central.h"

#include <algorithm>
#include <array>
#include <map>

#include "ble/stack/bluez/bluez_client.h"
#include "ble/stack/bluez/radio_watch.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace tavrin::ble::stack::bluez {
namespace {

// Properties that only an advertisement updates. A device BlueZ already knew
// before the scan is heard through them.
constexpr std::array<const char*, 8> ADVERTISED = {"RSSI",    "TxPower", "ManufacturerData", "ServiceData",
                                                   "Name",    "UUIDs",   "AdvertisingFlags", "AdvertisingData"};

bool advertised(const Change& change, const DeviceState& device) {
  // A connected device's UUIDs change when its services resolve.
  if (device.connected) return false;
  return std::any_of(ADVERTISED.begin(), ADVERTISED.end(), [&](const char* p) { return change.has_property(p); });
}

Advertisement advertisement_of(const DeviceState& device) {
  Advertisement ad{device.address, device.name, std::nullopt};
  // With no UUIDs known, service_uuids stays unset rather than becoming an empty list.
  if (!device.uuids.empty()) ad.service_uuids = device.uuids;
  return ad;
}

}  // namespace

net::awaitable<std::shared_ptr<Session>> BluezCentral::session() {
  if (session_ && session_->alive()) co_return session_;
  auto guard = co_await open_lock_.acquire();
  // Tested again because another caller may have opened the session while this one waited for the
  // lock; without it, each waiter would open its own.
  if (!session_ || !session_->alive()) {
    // Cleared first, so that a failed open leaves no dead session behind and the next call tries
    // again.
    session_.reset();
    session_ = co_await Session::open(loop_);
  }
  co_return session_;
}

net::awaitable<std::vector<Advertisement>> BluezCentral::discover(double seconds) {
  auto session = co_await this->session();
  const auto adapter = session->usable_adapter();

  std::vector<std::string> order;              // object paths, first heard first
  std::map<std::string, Advertisement> heard;  // by object path
  auto note = [&](const std::string& path) {
    const auto* device = session->objects().device(path);
    if (!device || !is_under(path, adapter)) return;
    auto [entry, first] = heard.try_emplace(path);
    if (first) order.push_back(path);
    entry->second = advertisement_of(*device);
  };
  // The listener refers to the locals above, so the subscription must stay declared after them: it
  // is then destroyed first.
  auto subscription = session->listen([&](const Change& change) {
    if (!change.has_interface(names::DEVICE)) return;
    const auto* device = session->objects().device(change.path);
    if (!device) return;
    // A device BlueZ already listed counts as heard only through an advertised property; once
    // heard, any later change refreshes its entry.
    if (change.kind == Change::Kind::added || heard.contains(change.path) ||
        (change.kind == Change::Kind::changed && advertised(change, *device))) {
      note(change.path);
    }
  });

  auto discovery = co_await session->begin_discovery(adapter);
  co_await runtime::sleep_for(runtime::Seconds(seconds));
  co_await discovery.end();

  std::vector<Advertisement> found;
  for (const auto& path : order) {
    // Names and services may have filled in after the device was first heard.
    if (const auto* device = session->objects().device(path)) heard[path] = advertisement_of(*device);
    // A device that has since left the object list is still reported, with what was last noted.
    found.push_back(heard[path]);
  }
  co_return found;
}

std::shared_ptr<Client> BluezCentral::make_client(const std::string& address, double connect_timeout_s,
                                                  DropHandler on_drop) {
  return std::make_shared<BluezClient>(shared_from_this(), address, connect_timeout_s, std::move(on_drop));
}

void BluezCentral::watch(RadioStatusHandler handler) {
  runtime::Task::spawn(loop_, "bluetooth-watch",
                       [weak = weak_from_this(), handler = std::move(handler)](runtime::Task&) {
                         return follow_radio(weak, handler);
                       });
}

}  // namespace tavrin::ble::stack::bluez

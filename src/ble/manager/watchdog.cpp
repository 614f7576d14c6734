// The silent-link watchdog: sensors and trainers in use notify at least once
// a second, so a link that carries nothing for many seconds is hung, not
// idle, and only a new link brings the data back.
#include <algorithm>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/runtime/clock.h"
#include "core/runtime/settle.h"

namespace tavrin {

using manager_support::describe;
using manager_support::logger;

namespace {

constexpr double TICK_S = 1.0;
// The most silence one look may add: a loop held up for longer (a slow
// machine, a busy store) is no sign of a quiet link.
constexpr double MOST_PER_TICK_S = 2 * TICK_S;

bool same_driver(const std::weak_ptr<ble::DeviceController>& held,
                 const std::shared_ptr<ble::DeviceController>& driver) {
  return !held.owner_before(driver) && !driver.owner_before(held);
}

}  // namespace

std::optional<double> BLEDeviceManager::last_data_age(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto it = last_data_at_.find(device_id);
  if (it == last_data_at_.end()) return std::nullopt;
  return std::max(0.0, runtime::loop_time() - it->second);
}

net::awaitable<void> BLEDeviceManager::_watch_silent_links() {
  double previous = runtime::loop_time();
  for (;;) {
    co_await runtime::sleep_for(runtime::Seconds(TICK_S));
    const double now = runtime::loop_time();
    _count_silences(previous, now);
    previous = now;
    const double threshold = silent_link_reconnect_s();
    if (threshold <= 0 || shutting_down_) continue;
    std::vector<std::pair<std::string, double>> hung;
    for (const auto& [id, silence] : silences_)
      if (silence.seconds > threshold) hung.emplace_back(id, silence.seconds);
    for (const auto& [id, seconds] : hung) _recycle_link(id, seconds);
  }
}

void BLEDeviceManager::_count_silences(double previous, double now) {
  const double step = std::min(now - previous, MOST_PER_TICK_S);
  // Only a device with a link and a driver sends measurements: a link
  // without a driver (a power meter taken as such) is quiet by design, and
  // the simulated devices have no link.
  std::vector<std::pair<std::string, std::shared_ptr<ble::DeviceController>>> watched;
  std::map<std::string, double> heard_at;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, driver] : controllers_.entries()) {
      if (!clients_.contains(id)) continue;
      watched.emplace_back(id, driver);
      if (auto it = last_data_at_.find(id); it != last_data_at_.end()) heard_at[id] = it->second;
    }
  }
  std::map<std::string, Silence> counted;
  for (const auto& [id, driver] : watched) {
    Silence silence{driver, 0.0};
    if (auto it = silences_.find(id); it != silences_.end() && same_driver(it->second.driver, driver))
      silence.seconds = it->second.seconds;
    const auto heard = heard_at.find(id);
    if (heard != heard_at.end() && heard->second > previous) silence.seconds = std::min(now - heard->second, step);
    else silence.seconds += step;
    counted.emplace(id, std::move(silence));
  }
  silences_ = std::move(counted);
}

void BLEDeviceManager::_recycle_link(const std::string& device_id, double silent_s) {
  std::shared_ptr<ble::Client> client;
  std::shared_ptr<ble::DeviceController> driver;
  {
    std::lock_guard lock(mutex_);
    client = clients_.take(device_id).value_or(nullptr);
    driver = controllers_.take(device_id).value_or(nullptr);
  }
  silences_.erase(device_id);
  if (!client) return;
  logger().warn("No data from {} for {:.0f} s: reconnecting", device_id, silent_s);
  // Out of `clients`, the link's own drop report finds nothing; the closed
  // link then takes the path of a drop. The driver goes with the link.
  runtime::Task::spawn(executor(), "recycle " + device_id,
                       [this, device_id, client, driver](runtime::Task&) -> net::awaitable<void> {
                         if (client->is_connected()) {
                           const auto closed = co_await runtime::settle(client->disconnect());
                           if (closed.failed())
                             logger().warn("Could not close the silent link of {}: {}", device_id,
                                           describe(closed.failure));
                         }
                         _reconnect_after_loss(device_id);
                       });
}

}  // namespace tavrin

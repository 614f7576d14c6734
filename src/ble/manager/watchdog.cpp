// The silent-link watchdog: a link that carries nothing for many seconds is
// hung, or its device has nothing to say (a sensor while the rider coasts).
// A read tells the two apart; only a new link brings a hung one's data back.
#include <algorithm>

#include "ble/manager/manager.h"
#include "ble/manager/silent_link.h"
#include "ble/manager/support.h"
#include "core/metrics.h"
#include "core/runtime/clock.h"
#include "core/runtime/settle.h"

namespace tavrin::ble::manager {

using support::describe;
using support::logger;

namespace {

constexpr double TICK_S = 1.0;
// The most silence one look may add: a loop held up for longer (a slow
// machine, a busy store) is no sign of a quiet link.
constexpr double MOST_PER_TICK_S = 2 * TICK_S;
// How long a link has to answer the watchdog's read.
constexpr double ANSWER_LIMIT_S = 2.0;

bool same_driver(const std::weak_ptr<drivers::DeviceController>& held,
                 const std::shared_ptr<drivers::DeviceController>& driver) {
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
  try {
    for (;;) {
      if (_watched_links().empty()) {
        auto woken = std::make_shared<runtime::Event>();
        watchdog_wake_ = woken;
        co_await woken->wait();
        continue;
      }
      // Silence is counted from here: the time spent waiting had no link.
      double previous = runtime::loop_time();
      do {
        co_await runtime::sleep_for(runtime::Seconds(TICK_S));
        const double now = runtime::loop_time();
        _count_silences(previous, now);
        previous = now;
        const double threshold = silent_link_reconnect_s();
        if (threshold > 0 && !shutting_down_) _ask_silent_links(threshold);
      } while (!silences_.empty());
    }
  } catch (...) {
    // Questions still out when the watchdog ends go with it.
    for (const auto& [id, silence] : silences_)
      if (silence.asking) silence.asking->cancel();
    throw;
  }
}

void BLEDeviceManager::_wake_watchdog() {
  if (watchdog_wake_) watchdog_wake_->set();
}

std::vector<BLEDeviceManager::Watched> BLEDeviceManager::_watched_links() const {
  // Only a device with a link and a driver sends measurements: a link
  // without a driver (a power meter taken as such) is quiet by design, and
  // the simulated devices have no link.
  std::vector<Watched> watched;
  std::lock_guard lock(mutex_);
  for (const auto& [id, driver] : controllers_.entries()) {
    if (!clients_.contains(id)) continue;
    const auto heard = last_data_at_.find(id);
    watched.push_back({id, driver, heard == last_data_at_.end() ? std::nullopt : std::optional(heard->second)});
  }
  return watched;
}

void BLEDeviceManager::_count_silences(double previous, double now) {
  const double step = std::min(now - previous, MOST_PER_TICK_S);
  std::map<std::string, Silence> counted;
  for (auto& [id, driver, heard_at] : _watched_links()) {
    Silence silence;
    silence.driver = driver;
    if (auto it = silences_.find(id); it != silences_.end() && same_driver(it->second.driver, driver))
      silence = std::move(it->second);
    if (heard_at && *heard_at > previous) {
      silence.seconds = std::min(now - *heard_at, step);
      silence.answered_at = 0;
      // Data again: the device is well, and its next hang starts the
      // back-off afresh.
      recycles_.erase(id);
    } else {
      silence.seconds += step;
    }
    counted.emplace(id, std::move(silence));
  }
  // A question to a device no longer watched has no one to tell.
  for (const auto& [id, silence] : silences_)
    if (silence.asking && !counted.contains(id)) silence.asking->cancel();
  silences_ = std::move(counted);
}

void BLEDeviceManager::_ask_silent_links(double threshold) {
  std::vector<std::string> due;
  for (const auto& [id, silence] : silences_) {
    if (silence.asking && !silence.asking->done()) continue;
    const auto recycled = recycles_.find(id);
    const double wait = silent_link::recycle_wait_s(threshold, recycled == recycles_.end() ? 0 : recycled->second);
    if (silence.seconds > silence.answered_at + wait) due.push_back(id);
  }
  for (const auto& id : due) _ask_link(id);
}

void BLEDeviceManager::_ask_link(const std::string& device_id) {
  std::shared_ptr<stack::Client> client;
  {
    std::lock_guard lock(mutex_);
    if (const auto* held = clients_.find(device_id)) client = *held;
  }
  auto& silence = silences_.at(device_id);
  const double silent_s = silence.seconds;
  const auto question = client ? silent_link::question_for(*client) : std::nullopt;
  if (!question) {
    // Nothing to read: silence is all there is to go by.
    _recycle_link(device_id, client, silent_s);
    return;
  }
  const std::string characteristic(*question);
  auto driver = silence.driver;
  silence.asking = runtime::Task::spawn(
      executor(), "ask " + device_id,
      [this, device_id, client, characteristic, driver, silent_s](runtime::Task&) -> net::awaitable<void> {
        const bool answered = co_await _link_answers(client, characteristic);
        // The device may have been disconnected, reconnected or recycled
        // meanwhile: the answer is about this link and this driver only.
        const auto it = silences_.find(device_id);
        const auto current = driver.lock();
        if (it == silences_.end() || !current || !same_driver(it->second.driver, current)) co_return;
        // Data that came while it was asked settles the question.
        if (it->second.seconds < silent_s) co_return;
        if (answered) {
          it->second.answered_at = it->second.seconds;
          logger().info("Quiet link of {} answers after {:.0f} s without data: kept", device_id, silent_s);
          co_return;
        }
        if (silent_link_reconnect_s() > 0 && !shutting_down_) _recycle_link(device_id, client, silent_s);
      });
}

net::awaitable<bool> BLEDeviceManager::_link_answers(std::shared_ptr<stack::Client> client, std::string characteristic) {
  // A read of a hung link may never end: it runs as a task of its own,
  // which is given up on (cancelled) after the limit.
  auto read = runtime::Task::spawn(executor(), "read " + client->address(),
                                   [client, characteristic](runtime::Task&) -> net::awaitable<void> {
                                     co_await client->read(characteristic);
                                   });
  bool ended = false;
  try {
    ended = co_await read->wait_for(runtime::scaled(runtime::Seconds(ANSWER_LIMIT_S)));
  } catch (...) {
    read->cancel();
    throw;
  }
  if (!ended) {
    read->cancel();
    co_return false;
  }
  if (read->error())
    logger().info("{} refused a read of {}: {}", client->address(), characteristic, describe(read->error()));
  co_return !read->error() && !read->cancelled();
}

void BLEDeviceManager::_recycle_link(const std::string& device_id, const std::shared_ptr<stack::Client>& client,
                                     double silent_s) {
  std::shared_ptr<drivers::DeviceController> driver;
  {
    std::lock_guard lock(mutex_);
    // Only the link that was found silent: one the rider closed or
    // replaced meanwhile is not the watchdog's to touch.
    const auto* held = clients_.find(device_id);
    if (!client || !held || *held != client) return;
    clients_.take(device_id);
    driver = controllers_.take(device_id).value_or(nullptr);
  }
  silences_.erase(device_id);
  logger().warn("No data from {} for {:.0f} s: reconnecting", device_id, silent_s);
  const double threshold = silent_link_reconnect_s();
  metrics::registry().devices.get(device_id)->recycles.add();
  const int recycled = ++recycles_[device_id];
  const double wait = silent_link::recycle_wait_s(threshold, recycled);
  if (wait != silent_link::recycle_wait_s(threshold, recycled - 1))
    logger().warn("Backing off {} (recycle {} in a row without data): the next waits for {:.0f} s of silence",
                  device_id, recycled, wait);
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

}  // namespace tavrin::ble::manager

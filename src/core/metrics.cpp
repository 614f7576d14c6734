/*
 * Counts events and durations in relaxed atomics and HTTP answers in a mutex-guarded map, while a
 * thread-local pointer set by the notification scope leads a decode error to its device.
 */
#include "core/metrics.h"

#include <algorithm>
#include <cmath>

namespace tavrin::metrics {
namespace {

thread_local DeviceCounters* handling = nullptr;

}  // namespace

void Histogram::observe(double seconds) noexcept {
  // Written as a negation so that NaN, like a negative duration, counts as 0.
  if (!(seconds >= 0)) seconds = 0;
  // Finds the first bound not below the value: 0.05 goes to bucket 3, 0.06 to bucket 4, 12 to the
  // last, 11.
  const auto bound = std::lower_bound(BOUNDS_S.begin(), BOUNDS_S.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - BOUNDS_S.begin())].add();
  sum_us_.add(static_cast<std::uint64_t>(std::llround(seconds * 1e6)));
}

Histogram::Reading Histogram::read() const noexcept {
  Reading reading;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < BOUNDS_S.size(); ++i) reading.cumulative[i] = running += buckets_[i].value();
  // Built from the same bucket reads, so it is never below the last cumulative figure while other
  // threads observe.
  reading.count = running + buckets_.back().value();
  reading.sum_s = static_cast<double>(sum_us_.value()) / 1e6;
  return reading;
}

void Registry::count_request(std::string_view method, std::string_view route, int status) {
  RequestKey key{std::string(method), std::string(route), status};
  std::lock_guard lock(requests_mutex_);
  ++requests_[std::move(key)];
}

std::vector<std::pair<RequestKey, std::uint64_t>> Registry::requests() const {
  std::lock_guard lock(requests_mutex_);
  return {requests_.begin(), requests_.end()};
}

Registry& registry() {
  // Never destroyed: threads still count while the process exits.
  static auto* const instance = new Registry;
  return *instance;
}

NotificationScope::NotificationScope(DeviceCounters& device) noexcept {
  device.notifications.add();
  handling = &device;
}

NotificationScope::~NotificationScope() { handling = nullptr; }

void count_decode_error() noexcept {
  if (handling) handling->decode_errors.add();
}

}  // namespace tavrin::metrics

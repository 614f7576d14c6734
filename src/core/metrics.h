#pragma once
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::metrics {

// A count that only grows. Relaxed: a reader wants a figure, not an order
// with other memory, and the writers are hot paths (every notification,
// every emit). Any thread.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Durations counted into fixed buckets, the shape a Prometheus histogram
// has. The bounds span a BLE write's round trip (a few tens of ms) to an
// FE-C confirmation that times out (1.5 s) and a command's limit. Any thread.
class Histogram {
 public:
  static constexpr std::array<double, 11> BOUNDS_S{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  struct Reading {
    std::array<std::uint64_t, BOUNDS_S.size()> cumulative{};  // observations at or below each bound
    std::uint64_t count = 0;
    double sum_s = 0;
  };

  void observe(double seconds) noexcept;
  Reading read() const noexcept;

 private:
  std::array<Counter, BOUNDS_S.size() + 1> buckets_;  // the last one is above every bound
  Counter sum_us_;
};

// What happens to one device's link and data.
struct DeviceCounters {
  Counter notifications;  // values the device sent
  Counter decode_errors;  // of those, dropped because they did not decode
  Counter drops;          // link losses that were not asked for
  Counter reconnect_attempts;
  Counter recycles;       // hung links closed by the watchdog
};

// What one trainer was asked to do.
struct TrainerCounters {
  Counter commands;
  Counter command_failures;
  Histogram command_latency;
};

// Counters by one label value (a device id), made on first use and kept:
// a rider has a few devices, so the set stays small. Hot paths hold on to
// the shared pointer instead of looking the key up each time. Any thread.
template <class T>
class Family {
 public:
  std::shared_ptr<T> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& member = members_[key];
    if (!member) member = std::make_shared<T>();
    return member;
  }
  // Every member, by key.
  std::vector<std::pair<std::string, std::shared_ptr<const T>>> entries() const {
    std::lock_guard lock(mutex_);
    return {members_.begin(), members_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<T>> members_;
};

// One kind of HTTP answer: the route's pattern ("/api/trainer/<device_id>/power",
// never the raw path, so the label values stay few), method and status.
struct RequestKey {
  std::string method;
  std::string route;
  int status = 0;
  auto operator<=>(const RequestKey&) const = default;
};

// The process's counters. Each layer counts its own events here; the API
// reads them all for /metrics and the diagnostics. Any thread.
class Registry {
 public:
  Family<DeviceCounters> devices;
  Family<TrainerCounters> trainers;

  // Socket.IO: events queued for a client, and events a client did not get
  // because it was dropped for falling behind or had gone.
  Counter events_sent;
  Counter events_dropped;
  // Writes to the device store that the file refused (each try counts).
  Counter store_write_failures;

  void count_request(std::string_view method, std::string_view route, int status);
  std::vector<std::pair<RequestKey, std::uint64_t>> requests() const;

 private:
  mutable std::mutex requests_mutex_;
  std::map<RequestKey, std::uint64_t> requests_;
};

Registry& registry();

// Marks the notification of `device` being handled on this thread, and
// counts it: a driver that drops the value then counts the decode error
// (count_decode_error) on that device without having to know it. Scopes
// do not nest.
class NotificationScope {
 public:
  explicit NotificationScope(DeviceCounters& device) noexcept;
  NotificationScope(const NotificationScope&) = delete;
  NotificationScope& operator=(const NotificationScope&) = delete;
  ~NotificationScope();
};

// A value of the notification being handled was dropped as undecodable;
// outside a NotificationScope nothing is counted.
void count_decode_error() noexcept;

}  // namespace tavrin::metrics

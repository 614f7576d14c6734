// Notification to Socket.IO client latency through the whole backend: the
// device manager on the simulated radio, the live-stream callbacks, the
// Socket.IO server and real WebSocket clients, all in one process. Each
// simulated device stamps the moment it produces a value; each client
// stamps the moment the event arrives; both on the same steady clock.
//
// Four devices (heart rate, speed/cadence, power meter, FTMS trainer) notify
// at 20 Hz. Arrivals are matched to the device's latest notification at or
// before them: with 50 ms between notifications and latencies of a few
// milliseconds the match is unambiguous.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "backend_rig.h"
#include "ws_client.h"

namespace {

namespace net = tavrin::net;

using namespace std::chrono;
using tavrin::bench::Clock;

class Rig {
 public:
  explicit Rig(int clients) : clients_(clients), client_threads_(tavrin::bench::client_thread_count(clients)) {
    backend_.connect(tavrin::bench::DEVICES);
    for (int i = 0; i < clients; ++i)
      client_threads_.spawn(tavrin::bench::run_socketio_client(
          "127.0.0.1", backend_.port(), [this](std::string_view frame, Clock::time_point at) { arrived(frame, at); },
          [this] { ++joined_; }));
    const auto deadline = Clock::now() + 10s;
    while (joined_ < clients && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  bool ready() const { return joined_ == clients_; }

  void measure(benchmark::State& state, duration<double> window) {
    {
      std::lock_guard lock(mutex_);
      latencies_ns_.clear();
    }
    recording_ = true;
    std::this_thread::sleep_for(window);
    recording_ = false;
    std::lock_guard lock(mutex_);
    auto& l = latencies_ns_;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) {
      return l.empty() ? 0.0 : static_cast<double>(l[static_cast<std::size_t>(q * static_cast<double>(l.size() - 1))]) / 1e3;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
    state.counters["events_per_client_s"] = static_cast<double>(l.size()) / clients_ / window.count();
    state.counters["unmatched"] = static_cast<double>(unmatched_.exchange(0));
  }

 private:
  void arrived(std::string_view frame, Clock::time_point at) {
    if (!recording_) return;
    // 42["device:<address>:measurements",{...}]
    constexpr std::string_view prefix = "42[\"device:";
    if (!frame.starts_with(prefix) || frame.size() < prefix.size() + 17) return;
    const std::string address(frame.substr(prefix.size(), 17));
    const auto sent = backend_.sent.matching(address, at);
    if (!sent) {
      ++unmatched_;
      return;
    }
    std::lock_guard lock(mutex_);
    latencies_ns_.push_back(duration_cast<nanoseconds>(at - *sent).count());
  }

  tavrin::bench::Backend backend_;
  const int clients_;
  std::atomic<int> joined_{0};
  std::atomic<bool> recording_{false};
  std::atomic<std::int64_t> unmatched_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_ns_;
  // Last, so that the clients stop before what they report to goes.
  tavrin::bench::ClientThreads client_threads_;
};

void BM_NotificationToClient(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  if (!rig.ready()) {
    state.SkipWithError("clients did not connect");
    return;
  }
  std::this_thread::sleep_for(500ms);  // every device streaming
  for (auto _ : state) rig.measure(state, 3s);
}

BENCHMARK(BM_NotificationToClient)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

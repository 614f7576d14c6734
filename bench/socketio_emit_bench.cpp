// Socket.IO emit throughput and latency to 1, 10 and 100 WebSocket clients,
// with the HTTP server and the clients in one process so that the emit and
// every arrival are stamped on the same steady clock.
//
// Counters: p50_us / p99_us / max_us are emit-to-arrival latencies over
// every (event, client) pair; events_per_s is the emit rate achieved;
// lost counts deliveries that never arrived; cpu_pct is the process's CPU
// time (server and clients) over the measured window, in % of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http/router.h"
#include "api/http/server.h"
#include "api/socketio/server.h"
#include "ws_client.h"

namespace {

namespace net = tavrin::net;

using namespace std::chrono;
using tavrin::Json;

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Like a trainer's live measurement; "seq" lets a client find the emit time.
Json trainer_measurement(std::int64_t seq) {
  return Json{{"device_id", "C0:FF:EE:00:00:04"},
              {"power", 212},
              {"cadence", 88.5},
              {"speed", 31.4},
              {"heart_rate", 142},
              {"ts", 1'765'000'000'000 + seq},
              {"seq", seq}};
}

std::int64_t seq_of(std::string_view frame) {
  const auto at = frame.find("\"seq\":");
  if (at == std::string_view::npos) return -1;
  std::int64_t seq = -1;
  const char* first = frame.data() + at + 6;
  std::from_chars(first, frame.data() + frame.size(), seq);
  return seq;
}

// One server and `clients` connected clients, for one measurement.
class Rig {
 public:
  explicit Rig(int clients)
      : clients_(clients), server_(router_, &sockets_), client_threads_(tavrin::bench::client_thread_count(clients)) {
    server_.listen("127.0.0.1", 0);
    server_thread_ = std::thread([this] { server_.run(); });
    for (int i = 0; i < clients; ++i)
      client_threads_.spawn(tavrin::bench::run_socketio_client(
          "127.0.0.1", server_.port(), [this](std::string_view frame, steady_clock::time_point at) { arrived(frame, at); },
          [this] { ++joined_; }));
    const auto deadline = steady_clock::now() + 10s;
    while ((joined_ < clients || sockets_.client_count() < static_cast<std::size_t>(clients)) &&
           steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }

  ~Rig() {
    server_.stop();
    server_thread_.join();
  }

  bool ready() const { return joined_ == clients_; }

  // Emits `count` events, `period` apart (zero: as fast as emit returns),
  // then waits for every client to have them all.
  void measure(benchmark::State& state, std::int64_t count, nanoseconds period) {
    {
      std::lock_guard lock(mutex_);
      sent_.assign(static_cast<std::size_t>(count), steady_clock::time_point{});
      latencies_ns_.clear();
      latencies_ns_.reserve(static_cast<std::size_t>(count * clients_));
    }
    received_ = 0;
    const double cpu_before = process_cpu_seconds();
    const auto start = steady_clock::now();
    for (std::int64_t seq = 0; seq < count; ++seq) {
      if (period.count() > 0) std::this_thread::sleep_until(start + period * seq);
      const Json payload = trainer_measurement(seq);
      sent_[static_cast<std::size_t>(seq)] = steady_clock::now();
      sockets_.emit("device:C0:FF:EE:00:00:04:measurements", payload);
    }
    const auto emitted = steady_clock::now();
    const std::int64_t expected = count * clients_;
    const auto deadline = emitted + 5s;
    while (received_ < expected && steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
    const auto done = steady_clock::now();
    const double cpu = process_cpu_seconds() - cpu_before;

    std::lock_guard lock(mutex_);
    auto& l = latencies_ns_;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) { return l.empty() ? 0.0 : static_cast<double>(l[static_cast<std::size_t>(q * static_cast<double>(l.size() - 1))]) / 1e3; };
    const double window = duration<double>(done - start).count();
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
    state.counters["events_per_s"] = static_cast<double>(count) / duration<double>(emitted - start).count();
    state.counters["deliveries_per_s"] = static_cast<double>(l.size()) / window;
    state.counters["lost"] = static_cast<double>(expected - static_cast<std::int64_t>(l.size()));
    state.counters["cpu_pct"] = 100.0 * cpu / window;
  }

  // CPU the process spends over `window` with every client connected and
  // nothing to send.
  double idle_cpu_pct(duration<double> window) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(window);
    return 100.0 * (process_cpu_seconds() - before) / window.count();
  }

 private:
  void arrived(std::string_view frame, steady_clock::time_point at) {
    const std::int64_t seq = seq_of(frame);
    std::lock_guard lock(mutex_);
    if (seq < 0 || static_cast<std::size_t>(seq) >= sent_.size()) return;
    latencies_ns_.push_back(duration_cast<nanoseconds>(at - sent_[static_cast<std::size_t>(seq)]).count());
    ++received_;
  }

  const int clients_;
  tavrin::api::http::Router router_;
  tavrin::api::socketio::Server sockets_;
  tavrin::api::http::Server server_;
  std::thread server_thread_;
  std::atomic<int> joined_{0};
  std::mutex mutex_;
  std::vector<steady_clock::time_point> sent_;
  std::vector<std::int64_t> latencies_ns_;
  std::atomic<std::int64_t> received_{0};
  // Last, so that the clients stop before what they report to goes.
  tavrin::bench::ClientThreads client_threads_;
};

// Args: clients, events per second (0: as fast as possible), events. A burst
// stays under the server's per-client queue limit, past which a client that
// falls behind is dropped.
void BM_Emit(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto rate = state.range(1);
  const auto count = state.range(2);
  Rig rig(clients);
  if (!rig.ready()) {
    state.SkipWithError("clients did not connect");
    return;
  }
  for (auto _ : state) rig.measure(state, count, rate > 0 ? nanoseconds(1'000'000'000 / rate) : nanoseconds(0));
}

void BM_IdleSessions(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  if (!rig.ready()) {
    state.SkipWithError("clients did not connect");
    return;
  }
  for (auto _ : state) state.counters["cpu_pct"] = rig.idle_cpu_pct(2s);
}

BENCHMARK(BM_Emit)
    ->ArgNames({"clients", "rate", "events"})
    ->Args({1, 0, 3'000})
    ->Args({10, 0, 3'000})
    ->Args({100, 0, 1'000})
    ->Args({10, 1'000, 3'000})
    ->Args({100, 80, 240})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IdleSessions)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Command round trips and reads over real HTTP to the backend in this
// process, with the simulated FTMS trainer answering at once: the figures
// are the backend's own time, from request to answer.
//
// Counters: p50_us / p99_us per request; requests_per_s over all
// connections; errors counts answers other than 200.
#include <benchmark/benchmark.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_rig.h"

namespace {

namespace net = tavrin::net;

using namespace std::chrono;
using tavrin::bench::Clock;
namespace beast = boost::beast;
namespace http = beast::http;

struct Endpoint {
  http::verb method;
  std::string target;
  std::string body;
};

const std::vector<Endpoint>& endpoints() {
  static const std::string trainer = tavrin::bench::TRAINER;
  static const std::vector<Endpoint> table = {
      {http::verb::post, "/api/trainer/" + trainer + "/power", R"({"watts": 200})"},
      {http::verb::post, "/api/trainer/" + trainer + "/slope", R"({"grade": 2.5})"},
      {http::verb::post, "/api/trainer/grade", R"({"grade": 2.5})"},
      {http::verb::get, "/api/trainer/" + trainer + "/measurements", ""},
      {http::verb::get, "/api/status", ""},
  };
  return table;
}

// One kept-alive connection sending the same request again and again.
class Connection {
 public:
  Connection(unsigned short port, const Endpoint& endpoint) : stream_(io_) {
    stream_.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(net::ip::tcp::no_delay(true));
    request_.method(endpoint.method);
    request_.target(endpoint.target);
    request_.set(http::field::host, "127.0.0.1");
    if (!endpoint.body.empty()) {
      request_.set(http::field::content_type, "application/json");
      request_.body() = endpoint.body;
    }
    request_.prepare_payload();
  }

  // The answer's status.
  unsigned send() {
    http::write(stream_, request_);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return response.result_int();
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_{http::verb::get, "/", 11};
};

tavrin::bench::Backend& backend() {
  // Connecting the devices takes simulated seconds: done once for every case.
  static tavrin::bench::Backend instance;
  static const bool connected = (instance.connect(tavrin::bench::DEVICES), true);
  (void)connected;
  return instance;
}

// Args: endpoint (index in endpoints()), connections, seconds to run.
void BM_Request(benchmark::State& state) {
  const auto& endpoint = endpoints()[static_cast<std::size_t>(state.range(0))];
  const auto connections = static_cast<int>(state.range(1));
  const auto window = seconds(state.range(2));
  const auto port = backend().port();
  state.SetLabel(std::string(http::to_string(endpoint.method)) + " " + endpoint.target);

  for (auto _ : state) {
    std::mutex mutex;
    std::vector<std::int64_t> latencies_ns;
    std::atomic<std::int64_t> errors{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto stop = start + window;
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&] {
        std::vector<std::int64_t> mine;
        try {
          Connection connection(port, endpoint);
          while (Clock::now() < stop) {
            const auto sent = Clock::now();
            if (connection.send() != 200) ++errors;
            mine.push_back(duration_cast<nanoseconds>(Clock::now() - sent).count());
          }
        } catch (const std::exception&) {
          ++errors;
        }
        std::lock_guard lock(mutex);
        latencies_ns.insert(latencies_ns.end(), mine.begin(), mine.end());
      });
    for (auto& t : threads) t.join();
    const double elapsed = duration<double>(Clock::now() - start).count();

    std::sort(latencies_ns.begin(), latencies_ns.end());
    auto at = [&](double q) {
      return latencies_ns.empty()
                 ? 0.0
                 : static_cast<double>(latencies_ns[static_cast<std::size_t>(q * static_cast<double>(latencies_ns.size() - 1))]) / 1e3;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["requests_per_s"] = static_cast<double>(latencies_ns.size()) / elapsed;
    state.counters["errors"] = static_cast<double>(errors.load());
  }
}

BENCHMARK(BM_Request)
    ->ArgNames({"endpoint", "connections", "seconds"})
    ->Args({0, 1, 2})
    ->Args({0, 16, 2})
    ->Args({1, 1, 2})
    ->Args({1, 16, 2})
    ->Args({2, 1, 2})
    ->Args({2, 16, 2})
    ->Args({2, 32, 2})
    ->Args({3, 32, 2})
    ->Args({4, 32, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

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
#include <exception>
#include <chrono>
#include <memory>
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

// One kept-alive connection sending the same request again and again until
// `stop`, on the client thread that runs `io`; the latency of each request
// goes into `latencies_ns`.
net::awaitable<void> send_until(net::io_context& io, unsigned short port, const Endpoint& endpoint,
                                Clock::time_point stop, std::vector<std::int64_t>& latencies_ns,
                                std::int64_t& errors) {
  beast::tcp_stream stream(io);
  co_await stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                net::use_awaitable);
  stream.socket().set_option(net::ip::tcp::no_delay(true));
  http::request<http::string_body> request{endpoint.method, endpoint.target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!endpoint.body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = endpoint.body;
  }
  request.prepare_payload();
  beast::flat_buffer buffer;
  while (Clock::now() < stop) {
    const auto sent = Clock::now();
    co_await http::async_write(stream, request, net::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, net::use_awaitable);
    if (response.result_int() != 200) ++errors;
    latencies_ns.push_back(duration_cast<nanoseconds>(Clock::now() - sent).count());
  }
}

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
    // The load comes from two client threads, each an event loop holding its
    // share of the connections, as wrk does: a thread per connection would
    // spend the machine's cores on waking threads rather than on the server.
    constexpr int client_threads = 2;
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (int t = 0; t < client_threads; ++t) loops.push_back(std::make_unique<net::io_context>(1));
    std::vector<std::vector<std::int64_t>> per_connection(static_cast<std::size_t>(connections));
    std::vector<std::int64_t> errors_of(static_cast<std::size_t>(connections), 0);
    const auto start = Clock::now();
    const auto stop = start + window;
    for (int c = 0; c < connections; ++c) {
      auto& io = *loops[static_cast<std::size_t>(c % client_threads)];
      const auto i = static_cast<std::size_t>(c);
      net::co_spawn(io, send_until(io, port, endpoint, stop, per_connection[i], errors_of[i]),
                    [&errors = errors_of[i]](std::exception_ptr failed) {
                      if (failed) ++errors;
                    });
    }
    std::vector<std::thread> threads;
    for (auto& io : loops) threads.emplace_back([&io = *io] { io.run(); });
    for (auto& t : threads) t.join();
    const double elapsed = duration<double>(Clock::now() - start).count();
    std::vector<std::int64_t> latencies_ns;
    std::int64_t errors = 0;
    for (std::size_t c = 0; c < per_connection.size(); ++c) {
      latencies_ns.insert(latencies_ns.end(), per_connection[c].begin(), per_connection[c].end());
      errors += errors_of[c];
    }

    std::sort(latencies_ns.begin(), latencies_ns.end());
    auto at = [&](double q) {
      return latencies_ns.empty()
                 ? 0.0
                 : static_cast<double>(latencies_ns[static_cast<std::size_t>(q * static_cast<double>(latencies_ns.size() - 1))]) / 1e3;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["requests_per_s"] = static_cast<double>(latencies_ns.size()) / elapsed;
    state.counters["errors"] = static_cast<double>(errors);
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

#pragma once
// A minimal Socket.IO client over a WebSocket (Engine.IO v4 frames straight
// over the socket, no polling), for benchmarks that need hundreds of clients
// in one process and the arrival time of every event.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/util/net.h"

namespace tavrin::bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Called for every event frame ("42[...]") with the frame text and its
// arrival time, on the client's I/O thread.
using OnEvent = std::function<void(std::string_view frame, std::chrono::steady_clock::time_point arrived)>;

// Connects, joins the default namespace, then reads until the socket
// closes, answering the server's heartbeat. `joined` is called once the
// namespace has accepted the client.
inline net::awaitable<void> run_socketio_client(std::string host, unsigned short port, OnEvent on_event,
                                                std::function<void()> joined) {
  auto executor = co_await net::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(executor);
  const net::ip::tcp::endpoint endpoint(net::ip::make_address(host), port);
  co_await beast::get_lowest_layer(ws).async_connect(endpoint, net::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
  co_await ws.async_handshake(host + ":" + std::to_string(port), "/socket.io/?EIO=4&transport=websocket",
                              net::use_awaitable);
  ws.text(true);
  beast::flat_buffer buffer;
  bool in_namespace = false;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, net::use_awaitable);
    const auto arrived = std::chrono::steady_clock::now();
    const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (frame.empty()) continue;
    if (frame.starts_with("42")) {
      on_event(frame, arrived);
    } else if (frame[0] == '0') {
      co_await ws.async_write(net::buffer(std::string_view("40")), net::use_awaitable);
    } else if (frame.starts_with("40") && !in_namespace) {
      in_namespace = true;
      joined();
    } else if (frame == "2") {
      co_await ws.async_write(net::buffer(std::string_view("3")), net::use_awaitable);
    }
  }
}

// Up to four client threads, one per client below that.
inline std::size_t client_thread_count(int clients) { return static_cast<std::size_t>(std::clamp(clients, 1, 4)); }

// Runs clients on a few threads, as separate client processes would be:
// with a hundred clients on one thread, an event's last reader would be
// stamped late by the other 99 reads, and the figure would measure the
// benchmark's own client loop rather than the server.
class ClientThreads {
 public:
  explicit ClientThreads(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      auto& context = *contexts_.emplace_back(std::make_unique<net::io_context>(1));
      threads_.emplace_back([&context] {
        auto work = net::make_work_guard(context);
        context.run();
      });
    }
  }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  ~ClientThreads() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts `client` on the next thread in turn.
  void spawn(net::awaitable<void> client) {
    auto& context = *contexts_[next_++ % contexts_.size()];
    net::co_spawn(context, std::move(client), net::detached);
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace tavrin::bench

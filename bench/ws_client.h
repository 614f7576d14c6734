#pragma once
// A minimal Socket.IO client over a WebSocket (Engine.IO v4 frames straight
// over the socket, no polling), for benchmarks that need hundreds of clients
// in one process and the arrival time of every event.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/net.h"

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

}  // namespace tavrin::bench

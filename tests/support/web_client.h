#pragma once
// Clients for tests of the web layer: HTTP/1.1 and WebSocket over Beast,
// driven on the test's own io_context with a deadline on every wait, and a
// server that serves on a free loopback port from a thread of its own.
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/router.h"
#include "api/http/server.h"
#include "api/socketio/server.h"
#include "core/util/net.h"
#include "support/eventually.h"

namespace tavrin::testing {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using HttpResponse = bhttp::response<bhttp::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Runs `op` on `ioc` until it completes; throws when it takes longer than
// `timeout`.
template <typename T>
T await(net::io_context& ioc, net::awaitable<T> op, std::chrono::milliseconds timeout = 5s) {
  auto future = net::co_spawn(ioc, std::move(op), net::use_future);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("timed out");
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(10ms);
  }
  return future.get();
}

inline bhttp::request<bhttp::string_body> make_request(bhttp::verb method, std::string target, std::string body = {},
                                                      const Headers& headers = {}) {
  bhttp::request<bhttp::string_body> request(method, target, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  if (!request.body().empty() || method == bhttp::verb::post) request.prepare_payload();
  return request;
}

// One kept-alive HTTP connection.
class HttpConnection {
 public:
  HttpConnection(net::io_context& ioc, unsigned short port) : ioc_(ioc), stream_(ioc) {
    stream_.socket().connect({net::ip::make_address("127.0.0.1"), port});
  }

  HttpResponse send(const bhttp::request<bhttp::string_body>& request, std::chrono::milliseconds timeout = 5s) {
    return await(ioc_, exchange(request), timeout);
  }
  HttpResponse send(bhttp::verb method, std::string target, std::string body = {}, const Headers& headers = {}) {
    return send(make_request(method, std::move(target), std::move(body), headers));
  }
  // Sends raw bytes, then reads one answer.
  HttpResponse send_raw(std::string bytes, std::chrono::milliseconds timeout = 5s) {
    return await(ioc_, raw(std::move(bytes)), timeout);
  }
  void write_raw(const std::string& bytes) { net::write(stream_.socket(), net::buffer(bytes)); }
  // True once the server has closed the connection (EOF within `timeout`).
  bool closed_by_server(std::chrono::milliseconds timeout = 5s) {
    return await(ioc_, wait_eof(), timeout);
  }

 private:
  net::awaitable<HttpResponse> exchange(bhttp::request<bhttp::string_body> request) {
    co_await bhttp::async_write(stream_, request, net::use_awaitable);
    HttpResponse response;
    if (request.method() == bhttp::verb::head) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(true);
      co_await bhttp::async_read(stream_, buffer_, parser, net::use_awaitable);
      co_return parser.release();
    }
    co_await bhttp::async_read(stream_, buffer_, response, net::use_awaitable);
    co_return response;
  }
  net::awaitable<HttpResponse> raw(std::string bytes) {
    co_await net::async_write(stream_, net::buffer(bytes), net::use_awaitable);
    HttpResponse response;
    co_await bhttp::async_read(stream_, buffer_, response, net::use_awaitable);
    co_return response;
  }
  net::awaitable<bool> wait_eof() {
    char byte;
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
    co_return ec == net::error::eof || ec == net::error::connection_reset;
  }

  net::io_context& ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

class WsClient {
 public:
  WsClient(net::io_context& ioc, unsigned short port, const std::string& target, const Headers& headers = {})
      : ioc_(ioc), ws_(ioc) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }

  void send(const std::string& text) { ws_.write(net::buffer(text)); }
  // The next frame's text; throws on timeout or when the connection ends.
  std::string read(std::chrono::milliseconds timeout = 5s) { return await(ioc_, read_frame(), timeout); }
  // The close reason, once the server has closed the WebSocket.
  bool closed_by_server(std::chrono::milliseconds timeout = 5s) {
    return await(ioc_, wait_closed(), timeout);
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  net::awaitable<std::string> read_frame() {
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, net::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  net::awaitable<bool> wait_closed() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
      if (ec) co_return true;
    }
  }

  net::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The HTTP server with a Socket.IO server, listening on a free loopback
// port and serving from its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(api::http::Router router = {}, api::socketio::Options sio = {}, api::http::ServerOptions options = {})
      : router_(std::move(router)), sockets_(sio), server_(router_, &sockets_, std::move(options)) {
    server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.run(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }
  api::socketio::Server& sockets() { return sockets_; }

 private:
  api::http::Router router_;
  api::socketio::Server sockets_;
  api::http::Server server_;
  std::thread thread_;
};

}  // namespace tavrin::testing

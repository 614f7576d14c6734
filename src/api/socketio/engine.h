#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/socketio/engineio_packet.h"
#include "api/socketio/server.h"
#include "api/socketio/session.h"
#include "core/util/net.h"

namespace tavrin::api::socketio {

namespace beast = boost::beast;
using HttpRequest = beast::http::request<beast::http::string_body>;
using HttpResponse = beast::http::response<beast::http::string_body>;

// The query of an Engine.IO request ("EIO", "transport", "sid", ...).
using Query = std::map<std::string, std::string, std::less<>>;
Query parse_query(std::string_view target);

// The standard refusals of an Engine.IO request; the value is the "code" of
// the JSON answer.
enum class EngineError {
  transport_unknown = 0,
  session_unknown = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};
std::string_view engine_error_message(EngineError error);
// 400 (403 for `forbidden`) with {"code": N, "message": ...}; `message`
// replaces the standard text when given.
HttpResponse engine_error(const HttpRequest& request, EngineError error, std::string_view message = {});

// Engine.IO v4 server: sessions over long-polling and WebSocket, the
// upgrade between them, and the heartbeat. The HTTP server hands it every
// request under /socket.io/.
class Engine {
 public:
  struct Handlers {
    std::function<void(Session&, std::string_view text)> on_message;
    std::function<void(Session&, std::string_view bytes)> on_binary;
    // The session has ended; called once, on whichever thread ended it.
    std::function<void(Session&, const std::string& reason)> on_close;
  };

  Engine(const Options& options, Handlers handlers);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sessions run their timers on `executor` from now on.
  void start(net::any_io_executor executor);
  // Ends every session ("server shutting down").
  void stop();

  // Answers one long-polling request; a GET waits until there is something
  // to send.
  net::awaitable<HttpResponse> handle_polling(const HttpRequest& request);
  // Takes over a connection whose request asks for a WebSocket, and serves
  // it until it closes.
  net::awaitable<void> handle_websocket(beast::tcp_stream stream, HttpRequest request);

  // One packet from the client, on either transport.
  void receive(Session& session, engineio::Packet packet);

  std::size_t session_count() const;
  // Polling GETs that wait for something to send.
  std::size_t parked_polls() const;

 private:
  friend class Session;

  std::shared_ptr<Session> create_session(Session::Transport transport);
  std::shared_ptr<Session> find(std::string_view sid) const;
  std::string open_packet(const Session& session, bool can_upgrade) const;
  // Called by Session::close.
  void forget(Session& session, const std::string& reason);

  net::awaitable<HttpResponse> poll(std::shared_ptr<Session> session, const HttpRequest& request);
  HttpResponse post(Session& session, const HttpRequest& request);

  const Options& options_;
  Handlers handlers_;
  net::any_io_executor executor_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace tavrin::api::socketio

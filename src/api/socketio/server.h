#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace tavrin::api::socketio {

class Engine;

struct Options {
  std::chrono::milliseconds ping_interval{25'000};
  std::chrono::milliseconds ping_timeout{20'000};
  // Largest message or polling body a client may send.
  std::size_t max_payload = 1'000'000;
  // A probe WebSocket that does not complete the upgrade in this time is
  // closed; the session stays on polling.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // A session whose client has not joined the namespace in this time is
  // closed, even while it answers pings, so that it cannot hold a session
  // for ever.
  std::chrono::milliseconds connect_timeout{45'000};
  // Packets waiting for one client; a client that falls this far behind is
  // dropped rather than let the backlog grow.
  std::size_t max_queued_packets = 4096;
};

// Socket.IO v5 on Engine.IO v4 (long-polling and WebSocket), default
// namespace only. Served by http::Server, which hands it every request
// under /socket.io/.
class Server {
 public:
  // `socket_id` is the Socket.IO id the client was given on connect.
  using ConnectHandler = std::function<void(const std::string& socket_id)>;
  using DisconnectHandler = std::function<void(const std::string& socket_id, const std::string& reason)>;

  explicit Server(Options options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Set before serving. Called on an I/O thread: they must not block.
  void on_connect(ConnectHandler handler);
  void on_disconnect(DisconnectHandler handler);

  // Sends the event with `data` as its one argument to every client
  // connected to the default namespace. Any thread, any number at once;
  // never waits for a client. Events of one caller arrive in order.
  // Throws std::invalid_argument for a name the clients reserve
  // ("connect", "disconnect", ...).
  void emit(std::string_view event, const Json& data);

  // emit, to the one client of that Socket.IO id; false when it is not
  // connected (or is being dropped). Any thread.
  bool emit_to(const std::string& socket_id, std::string_view event, const Json& data);

  // Engine.IO sessions open (connected to the namespace or not).
  std::size_t session_count() const;
  // Clients connected to the default namespace.
  std::size_t client_count() const;
  // Long-polling GETs held open until there is something to send.
  std::size_t parked_polls() const;

  // Where http::Server hands the requests under /socket.io/.
  Engine& engine();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::api::socketio

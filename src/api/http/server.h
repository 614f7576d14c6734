#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/http/router.h"

namespace tavrin::api::socketio {
class Server;
}

namespace tavrin::api::http {

// What the requests of one lane (see Lane in router.h) are admitted to.
struct LaneLimits {
  // Handler workers at most, and requests that may wait for one beyond
  // them; a request that finds both full is answered 503 at once.
  std::size_t max_workers = 32;
  std::size_t max_queued_requests = 64;
  // Requests whose handlers await (they hold no thread) at most; one more
  // is answered 503 at once.
  std::size_t max_awaiting_requests = 300;
};

struct ServerOptions {
  // Threads that run the network I/O and the handlers of routes that never
  // block.
  unsigned io_threads = 2;
  // Largest request body accepted; a larger one is answered 413.
  std::size_t body_limit = 1024 * 1024;
  // Largest request line plus headers accepted; a larger one is answered 431.
  std::size_t header_limit = 16 * 1024;
  // A request's headers and body must arrive within this time once it has
  // begun, and an answer must be taken by the client within it.
  std::chrono::milliseconds read_timeout{30'000};
  // A kept-alive connection with no new request is closed after this time.
  std::chrono::milliseconds idle_timeout{120'000};
  // A handler worker that has had nothing to do for this long ends.
  std::chrono::milliseconds worker_idle_timeout{30'000};
  // Connects, scans, settings and every route not put in a lane: far more
  // awaiting than a front end has in flight, few enough that a flood cannot
  // pile unbounded work on the radio they wait for.
  LaneLimits workflow_lane;
  // Trainer commands and the cheap reads. A front end has one or two in
  // flight; even one sending a command a second to a trainer that never
  // answers holds 60 (the command's time limit), so a flood of commands is
  // refused well before it piles up on the loop.
  LaneLimits command_lane{.max_workers = 32, .max_queued_requests = 64, .max_awaiting_requests = 100};
  // Origins accepted besides the loopback ones and file:// (exact match,
  // e.g. "https://app.example", or "null"). Defaults to the
  // comma-separated list in TAVRIN_ALLOWED_ORIGINS.
  std::vector<std::string> allowed_origins = allowed_origins_from_environment();

  static std::vector<std::string> allowed_origins_from_environment();
};

// HTTP/1.1 server for a Router, with the Socket.IO server on the same port.
//
// Network I/O runs asynchronously on a few I/O threads; each connection
// stays on one of them, taken in turn. A handler that may
// block runs on a worker thread of its own: it may block for a minute without
// delaying any other request (the pool grows whenever all its workers are
// busy, up to `max_workers`; idle workers end after a while). Beyond that,
// requests wait for a worker in a bounded queue, and one that finds the
// queue full, or a thread the system will not create, is answered 503
// {"error": "Server busy"}. The handler of a route added as never blocking
// is run on the I/O thread, without the two thread switches, and so is a
// handler that awaits, which holds no thread while it waits; only the work
// it hands to on_worker takes a worker, under the same bound. Requests that
// await have a bound of their own, `max_awaiting_requests`, beyond which
// they too are answered 503.
//
// Each lane a route is added in has all of this to itself: its own workers,
// queue and count of awaiting requests, under the bounds of
// `workflow_lane` or `command_lane`. Hundreds of connects waiting on the
// radio, or settings waiting on a locked store, fill the workflow lane and
// are refused beyond it, while trainer commands and the reads beside them
// are admitted as if none were waiting.
//
// Requests whose Host is not a loopback name while bound to a loopback
// address, and requests from a foreign Origin, are refused with 403.
class Server {
 public:
  // `router` and `sockets` (may be null: no Socket.IO) must outlive the
  // server.
  Server(const Router& router, socketio::Server* sockets, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and starts listening; port 0 picks a free port. First raises the
  // process's soft limit of open files to its hard limit: every connection
  // holds a descriptor. Throws std::system_error when the address cannot be
  // bound.
  void listen(const std::string& host, unsigned short port);
  // The bound port (after listen).
  unsigned short port() const;

  // Serves until stop(): runs the accept loop on the calling thread, with
  // the other I/O threads beside it.
  void run();
  // Stops accepting, ends every Socket.IO session and closes every
  // connection; run() returns once they are gone (a handler that is still
  // running is waited for). Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::api::http

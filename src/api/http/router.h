#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/util/json.h"
#include "core/util/net.h"

namespace tavrin::api::http {

// One request as a handler sees it.
struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // as sent, query included
  std::string path;                            // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> params;   // "<name>" segments of the route
  // How a handler that awaits runs work that blocks; set by the server (see
  // on_worker).
  std::function<net::awaitable<void>(std::function<void()>)> run_blocking;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // True when Content-Type names JSON (application/json or a +json type).
  bool declares_json() const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const Json& value, int status = 200);
  static Response error(std::string_view message, int status);
};

// A request the client got wrong. Thrown anywhere in a handler, it is
// answered with `status` and {"error": message}.
class RequestError : public std::runtime_error {
 public:
  RequestError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

using Handler = std::function<Response(const Request&)>;

// Whether a handler may block its thread. One that may (the disk, the device
// store, a lock held across I/O) runs on a worker thread of its own; one that
// never does (a map lookup under a short lock, building JSON) is answered on
// the server's I/O thread, which spares the request two thread switches but
// holds up every other connection of that thread while it runs.
enum class Blocking { may_block, never };

// Which admission a request is counted against (ServerOptions holds the
// bounds of each). Trainer commands and the cheap reads a ride keeps polling
// go in the command lane, everything else in the workflow lane: connects,
// scans and settings may each wait half a minute on the radio or the disk,
// and however many of them wait, a command is never refused for it.
enum class Lane { workflow, command };

// A handler that waits without holding a thread: a coroutine on the server's
// I/O thread that co_awaits what it waits for (the BLE loop, and on_worker
// for work that blocks). The request outlives it.
using AwaitingHandler = std::function<net::awaitable<Response>(const Request&)>;

// Runs `job` on one of the server's worker threads and resumes the awaiting
// handler with its result, or rethrows its failure, once it has run. The
// first job of a request finds a worker like a handler that may block does,
// in its route's lane, and is answered 503 "Server busy" (a RequestError)
// when every worker of the lane is busy and its queue is full; the request's
// later jobs are queued whatever the queue holds, so that no request stops
// half done.
template <class Job>
net::awaitable<std::invoke_result_t<Job&>> on_worker(const Request& request, Job job) {
  using Result = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<Result>) {
    co_await request.run_blocking(std::move(job));
  } else {
    std::optional<Result> result;
    co_await request.run_blocking([&] { result.emplace(job()); });
    co_return std::move(*result);
  }
}

// Routes by method and path. A pattern is a path whose segments may be
// "<name>", which matches one non-empty segment and lands in
// Request::params. Routes are tried in the order they were added.
class Router {
 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    AwaitingHandler awaiting;  // set instead of `handler` for a handler that awaits
    Blocking blocking;
    Lane lane;
    std::string pattern;  // as added
  };

 public:
  // Where a request leads: a route with its parameters, or the 404 or 405
  // answer, which never blocks.
  class Match {
   public:
    bool may_block() const { return route_ && !route_->awaiting && route_->blocking == Blocking::may_block; }
    bool awaits() const { return route_ && route_->awaiting; }
    // A 404 or 405 answer takes no admission: it never blocks or awaits.
    Lane lane() const { return route_ ? route_->lane : Lane::workflow; }
    // The matched route's pattern ("/api/trainer/<device_id>/power"), or
    // "unmatched" for a 404 or 405: a name for the request that does not
    // grow with the paths clients send.
    std::string_view pattern() const { return route_ ? std::string_view(route_->pattern) : "unmatched"; }

   private:
    friend class Router;
    const Route* route_ = nullptr;
    std::map<std::string, std::string> params_;
    std::string allowed_;  // the methods the path is served under, when no route matched
  };

  void add(std::string method, std::string pattern, Handler handler, Blocking blocking = Blocking::may_block,
           Lane lane = Lane::workflow);
  void add(std::string method, std::string pattern, AwaitingHandler handler, Lane lane = Lane::workflow);

  Match find(std::string_view method, std::string_view path) const;
  // The matched handler's answer; 404 for a path no route serves, 405 (with
  // Allow) for a path served only under other methods. A RequestError from
  // the handler becomes its answer; other failures pass. For a match that
  // does not await.
  Response run(Match match, Request& request) const;
  // run, for a match that awaits.
  net::awaitable<Response> run_awaiting(Match match, Request& request) const;
  Response dispatch(Request& request) const { return run(find(request.method, request.path), request); }

  // One route as it was added: "GET", "/api/devices/<device_id>".
  struct Entry {
    std::string method;
    std::string pattern;
  };
  // Every route, in the order they are tried: what the API serves, to set
  // beside what its description says it serves.
  std::vector<Entry> table() const;

 private:
  // The path has the route's pattern, whatever the method.
  static bool matches(const Route& route, const std::vector<std::string_view>& segments);

  std::vector<Route> routes_;
};

}  // namespace tavrin::api::http

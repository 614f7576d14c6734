#include "api/http/server.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "api/http/open_files_limit.h"
#include "api/http/origin_policy.h"
#include "api/http/static_files.h"
#include "api/http/worker_pool.h"
#include "api/socketio/engine.h"
#include "api/socketio/server.h"
#include "core/logging_setup.h"
#include "core/metrics.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/url.h"

namespace tavrin::api::http {
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using HttpRequest = socketio::HttpRequest;
using HttpResponse = socketio::HttpResponse;

namespace {

constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

void log_record(spdlog::level::level_enum level, logging::HttpLogRecord record) {
  const auto logger = logging::channel(logging::HTTP_SERVER_CHANNEL);
  if (!logger->should_log(level)) return;
  static const logging::HttpLogNoiseFilter filter;
  if (!filter.filter(record)) return;
  logger->log(level, record.error ? record.message + ": " + record.error->text : record.message);
}

std::optional<std::string_view> header(const HttpRequest& request, bhttp::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return it->value();
}

bool is_engine_path(std::string_view path) { return path == "/socket.io" || path.starts_with("/socket.io/"); }

Request to_request(const HttpRequest& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = percent_decode(target_path(message.target()));
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  return request;
}

HttpResponse to_message(Response response, const HttpRequest& request) {
  HttpResponse message(static_cast<bhttp::status>(response.status), request.version());
  message.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(request.keep_alive());
  message.body() = std::move(response.body);
  message.prepare_payload();
  if (request.method() == bhttp::verb::head) message.body().clear();
  return message;
}

HttpResponse json_error(std::string_view text, int status, unsigned version) {
  HttpRequest request;
  request.version(version);
  request.keep_alive(false);
  return to_message(Response::error(text, status), request);
}

// Request::run_blocking: the request's first job is admitted like a handler
// that may block, its later ones always (`admitted` is the request's own
// flag).
net::awaitable<void> run_blocking(WorkerPool& pool, std::function<void()> job, bool& admitted) {
  const auto admission = admitted ? WorkerPool::Admission::queue_always : WorkerPool::Admission::bounded;
  if (!co_await pool.async_run(std::move(job), admission)) throw RequestError(503, "Server busy");
  admitted = true;
}

}  // namespace

std::vector<std::string> ServerOptions::allowed_origins_from_environment() {
  std::vector<std::string> origins;
  const char* value = std::getenv("TAVRIN_ALLOWED_ORIGINS");
  if (!value) return origins;
  for (const auto item : split(value, ','))
    if (const auto origin = trim(item, " "); !origin.empty()) origins.emplace_back(origin);
  return origins;
}

// One io_context per I/O thread, each run by its own thread: a connection
// stays on the thread that it was given, so what its handlers hand to each
// other takes no lock shared with the other threads and wakes none of them.
// (One context shared by the threads moved every completion through a
// common queue and woke an idle thread for it.) A context's one thread
// already runs a connection's handlers one at a time: connections need no
// strand of their own.
class IoContexts {
 public:
  explicit IoContexts(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) contexts_.push_back(std::make_unique<net::io_context>(1));
    // The others may have no connection yet: they run until released.
    for (std::size_t i = 1; i < contexts_.size(); ++i) keep_running_.push_back(net::make_work_guard(*contexts_[i]));
  }

  // The first one: the acceptor's and the Socket.IO engine's.
  net::io_context& first() { return *contexts_.front(); }
  // The one for the next connection, in turn. One caller at a time.
  net::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  // Runs the others on threads of their own and the first on the calling
  // thread, until each has no work left.
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      threads.emplace_back([context = contexts_[i].get()] {
        name_this_thread("http-io");
        context->run();
      });
    }
    first().run();
    for (auto& thread : threads) thread.join();
  }
  // Lets the others end once their connections have.
  void release() { keep_running_.clear(); }

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  std::size_t next_ = 0;
};

struct Server::Impl {
  Impl(const Router& r, socketio::Server* s, ServerOptions o) : router(r), sockets(s), options(std::move(o)) {}

  ~Impl() {
    if (sockets) sockets->engine().stop();
  }

  net::awaitable<void> accept_loop();
  // Closes the acceptor, ends the Socket.IO sessions and cancels every
  // connection; on the accept strand.
  void shut_down();
  net::awaitable<void> serve(tcp::socket socket);
  // Reads the rest of the request by `deadline`. A body that stops short of
  // its length runs into the deadline with the connection still open, so
  // that the client hears why (beast::error::timeout).
  net::awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              bhttp::request_parser<bhttp::string_body>& parser,
                                              std::chrono::steady_clock::time_point deadline);
  // Answers a failed read, if it deserves an answer.
  net::awaitable<void> answer_read_error(beast::tcp_stream& stream, const beast::error_code& ec, unsigned version);
  // Writes a last answer on a connection that is about to close.
  net::awaitable<void> answer_and_close(beast::tcp_stream& stream, HttpResponse response);
  net::awaitable<HttpResponse> answer(const HttpRequest& request);
  // The routed request's answer, counted under its route's pattern.
  net::awaitable<Response> route(Request& request);
  // The matched route's answer: on this thread, on a worker, or awaited.
  net::awaitable<Response> route_match(Router::Match match, Request& request);
  // The route's answer, or 500 when its handler fails.
  Response dispatch(Router::Match match, Request& request) const;
  net::awaitable<Response> dispatch_awaiting(Router::Match match, Request& request) const;

  // What one lane's requests are admitted to.
  struct LaneAdmission {
    LaneAdmission(const char* thread_name, const LaneLimits& limits, std::chrono::milliseconds idle_timeout)
        : max_awaiting(limits.max_awaiting_requests),
          pool(thread_name, idle_timeout, limits.max_workers, limits.max_queued_requests) {}
    const std::size_t max_awaiting;
    std::atomic<std::size_t> awaiting{0};  // requests whose handlers await
    WorkerPool pool;
  };
  LaneAdmission& admission(Lane lane) { return lane == Lane::command ? command_lane : workflow_lane; }

  // A connection being served, so that stop() can cancel it.
  struct Connection {
    net::any_io_executor executor;
    std::shared_ptr<net::cancellation_signal> cancel;
  };

  const Router& router;
  socketio::Server* sockets;
  const ServerOptions options;
  IoContexts contexts{options.io_threads};
  net::io_context& ioc = contexts.first();
  net::strand<net::io_context::executor_type> accept_strand = net::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  std::optional<OriginPolicy> policy;
  std::mutex connections_mutex;
  std::unordered_map<std::uint64_t, Connection> connections;
  std::uint64_t next_connection = 0;
  bool stopping = false;
  // Declared after the contexts: their pools' jobs post their results there.
  LaneAdmission workflow_lane{"http-worker", options.workflow_lane, options.worker_idle_timeout};
  LaneAdmission command_lane{"http-cmd-worker", options.command_lane, options.worker_idle_timeout};
};

net::awaitable<void> Server::Impl::accept_loop() {
  using std::chrono::milliseconds;
  // Out of descriptors and the like: the failure repeats for as long as the
  // cause lasts, so the loop backs off (up to a second between tries) and
  // logs at most once a second, rather than spinning and flooding the log.
  constexpr milliseconds first_pause{50}, longest_pause{1000};
  milliseconds pause = first_pause;
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  std::size_t unlogged = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(contexts.next(), as_tuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      const auto now = std::chrono::steady_clock::now();
      if (!last_logged || now - *last_logged >= std::chrono::seconds(1)) {
        const auto text = unlogged ? ec.message() + " (" + std::to_string(unlogged) + " more since the last line)"
                                   : ec.message();
        log_record(spdlog::level::err, {"Accept failed", logging::HttpLogRecord::Error{false, text}});
        last_logged = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      net::steady_timer timer(ioc, pause);
      co_await timer.async_wait(as_tuple);
      pause = std::min(pause * 2, longest_pause);
      continue;
    }
    pause = first_pause;
    // Answers and live events are small writes that must leave at once:
    // Nagle's algorithm would hold each one back until the peer's delayed ACK.
    boost::system::error_code nodelay_error;
    socket.set_option(net::ip::tcp::no_delay(true), nodelay_error);
    auto executor = socket.get_executor();
    auto cancel = std::make_shared<net::cancellation_signal>();
    std::uint64_t id;
    {
      std::lock_guard lock(connections_mutex);
      if (stopping) co_return;
      id = next_connection++;
      connections.emplace(id, Connection{executor, cancel});
    }
    auto on_end = [this, id, cancel](std::exception_ptr error) {
      {
        std::lock_guard lock(connections_mutex);
        connections.erase(id);
      }
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() != net::error::operation_aborted)
          log_record(spdlog::level::err, {"Connection failed", logging::HttpLogRecord::Error{false, e.what()}});
      } catch (const std::exception& e) {
        log_record(spdlog::level::err, {"Connection failed", logging::HttpLogRecord::Error{false, e.what()}});
      }
    };
    net::co_spawn(executor, serve(std::move(socket)), net::bind_cancellation_slot(cancel->slot(), std::move(on_end)));
  }
}

void Server::Impl::shut_down() {
  std::vector<Connection> open;
  {
    std::lock_guard lock(connections_mutex);
    stopping = true;
    for (const auto& [id, connection] : connections) open.push_back(connection);
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  if (sockets) sockets->engine().stop();
  contexts.release();
  for (const auto& connection : open)
    net::post(connection.executor, [cancel = connection.cancel] { cancel->emit(net::cancellation_type::terminal); });
}

net::awaitable<void> Server::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A kept-alive connection may sit idle for a while; once a request has
    // begun, all of it must arrive within the read timeout.
    if (buffer.size() == 0) {
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    const auto request_deadline = std::chrono::steady_clock::now() + options.read_timeout;
    stream.expires_at(request_deadline);
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple); ec) {
      co_await answer_read_error(stream, ec, 11);
      break;
    }

    const auto& head = parser.get();
    if (auto refusal = policy->refusal(header(head, bhttp::field::host), header(head, bhttp::field::origin))) {
      log_record(spdlog::level::warn, {"Refused " + std::string(head.target()) + ": " + *refusal, std::nullopt});
      auto response = is_engine_path(target_path(head.target()))
                          ? socketio::engine_error(head, socketio::EngineError::forbidden, *refusal)
                          : json_error(*refusal, 403, head.version());
      co_await answer_and_close(stream, std::move(response));
      break;
    }

    if (!parser.is_done()) {
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, head.version());
        co_await bhttp::async_write(stream, proceed, as_tuple);
      }
      if (auto ec = co_await read_body(stream, buffer, parser, request_deadline); ec) {
        co_await answer_read_error(stream, ec, head.version());
        break;
      }
    }
    auto request = parser.release();

    if (sockets && beast::websocket::is_upgrade(request) && is_engine_path(target_path(request.target()))) {
      co_await sockets->engine().handle_websocket(std::move(stream), std::move(request));
      co_return;
    }

    auto response = co_await answer(request);
    if (const auto origin = header(request, bhttp::field::origin))
      for (const auto& [name, value] : cors_headers(*origin)) response.insert(name, value);
    stream.expires_after(options.read_timeout);
    if (auto [ec, n] = co_await bhttp::async_write(stream, response, as_tuple); ec) {
      log_record(spdlog::level::debug, {"Client went away before its answer to " + std::string(request.target()) +
                                            " was written",
                                        logging::HttpLogRecord::Error{false, ec.message()}});
      break;
    }
    if (!response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<beast::error_code> Server::Impl::read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                         bhttp::request_parser<bhttp::string_body>& parser,
                                                         std::chrono::steady_clock::time_point deadline) {
  // The stream's own timeout would close the socket; this one only cancels
  // the read. Timer and read complete on the connection's thread, and the
  // shared flag keeps a late timer from touching a stream that has moved on.
  stream.expires_never();
  auto finished = std::make_shared<bool>(false);
  auto late = std::make_shared<bool>(false);
  net::steady_timer timer(stream.get_executor(), deadline);
  timer.async_wait([finished, late, &stream](const boost::system::error_code& ec) {
    if (ec || *finished) return;
    *late = true;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
  });
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple);
  *finished = true;
  timer.cancel();
  co_return *late ? beast::error_code(beast::error::timeout) : ec;
}

net::awaitable<void> Server::Impl::answer_read_error(beast::tcp_stream& stream, const beast::error_code& ec,
                                                     unsigned version) {
  std::optional<HttpResponse> response;
  if (ec == bhttp::error::body_limit)
    response = json_error("Request body too large (limit " + std::to_string(options.body_limit) + " bytes)", 413,
                          version);
  else if (ec == bhttp::error::header_limit)
    response = json_error("Request header too large", 431, version);
  else if (ec == beast::error::timeout && stream.socket().is_open())
    response = json_error("Request body not received in time (it ended short of its Content-Length)", 408, version);
  else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    response = json_error("Bad Request", 400, version);
  if (response) co_await answer_and_close(stream, std::move(*response));
  // otherwise the client went away or stalled
}

net::awaitable<void> Server::Impl::answer_and_close(beast::tcp_stream& stream, HttpResponse response) {
  response.keep_alive(false);
  stream.expires_after(options.read_timeout);
  if (auto [ec, n] = co_await bhttp::async_write(stream, response, as_tuple); ec) co_return;
  // A client still sending the rest of its request would meet a reset
  // instead of the answer if the connection closed now: let it finish
  // (within limits) after saying that no more is coming.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  std::array<char, 16384> sink;
  stream.expires_after(std::min<std::chrono::milliseconds>(options.read_timeout, std::chrono::seconds(2)));
  while (drained < 4 * options.body_limit) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), as_tuple);
    if (ec) break;
    drained += n;
  }
}

net::awaitable<HttpResponse> Server::Impl::answer(const HttpRequest& request) {
  const auto path = target_path(request.target());
  const auto origin = header(request, bhttp::field::origin);
  if (request.method() == bhttp::verb::options && origin && request.count(bhttp::field::access_control_request_method)) {
    Response preflight;
    preflight.status = 204;
    preflight.headers = preflight_headers(request[bhttp::field::access_control_request_headers],
                                          beast::iequals(request["Access-Control-Request-Private-Network"], "true"));
    auto response = to_message(std::move(preflight), request);
    response.erase(bhttp::field::content_type);
    co_return response;
  }

  // The embedded files are in memory and answered here.
  if (path == "/socket.io/socket.io.js") {
    co_return to_message(serve_embedded("vendor/socket.io.min.js", header(request, bhttp::field::if_none_match)),
                         request);
  } else if (is_engine_path(path) && sockets) {
    co_return co_await sockets->engine().handle_polling(request);
  } else if (path.starts_with("/vendor/") &&
             (request.method() == bhttp::verb::get || request.method() == bhttp::verb::head)) {
    co_return to_message(serve_embedded(percent_decode(path.substr(1)), header(request, bhttp::field::if_none_match)),
                         request);
  } else {
    auto routed = to_request(request);
    // An id or name with a NUL in it would be cut short wherever it meets a
    // C string further down (exception texts among them).
    if (routed.path.find('\0') != std::string::npos)
      co_return to_message(Response::error("The path holds a NUL character (%00)", 400), request);
    co_return to_message(co_await route(routed), request);
  }
}

net::awaitable<Response> Server::Impl::route(Request& request) {
  auto match = router.find(request.method, request.path);
  const auto pattern = match.pattern();
  auto response = co_await route_match(std::move(match), request);
  metrics::registry().count_request(request.method, pattern, response.status);
  co_return response;
}

net::awaitable<Response> Server::Impl::route_match(Router::Match match, Request& request) {
  auto& lane = admission(match.lane());
  if (match.awaits()) {
    struct Leave {
      std::atomic<std::size_t>& awaiting;
      ~Leave() { --awaiting; }
    } leave{lane.awaiting};
    if (++lane.awaiting > lane.max_awaiting) co_return Response::error("Server busy", 503);
    bool admitted = false;
    request.run_blocking = [&pool = lane.pool, &admitted](std::function<void()> job) {
      return run_blocking(pool, std::move(job), admitted);
    };
    co_return co_await dispatch_awaiting(std::move(match), request);
  }
  if (!match.may_block()) co_return dispatch(std::move(match), request);
  Response response;
  // Named: the co_await rule in core/runtime/settle.h.
  auto job = [this, &match, &request, &response] { response = dispatch(std::move(match), request); };
  if (!co_await lane.pool.async_run(std::move(job))) co_return Response::error("Server busy", 503);
  co_return response;
}

namespace {

// The answer to a handler's failure, which is logged.
Response handler_failure(const Request& request, std::exception_ptr error) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  log_record(spdlog::level::err, {"Exception on " + request.path + " [" + request.method + "]",
                                  logging::HttpLogRecord::Error{false, text}});
  return Response::error("Internal Server Error", 500);
}

}  // namespace

Response Server::Impl::dispatch(Router::Match match, Request& request) const {
  try {
    return router.run(std::move(match), request);
  } catch (...) {
    return handler_failure(request, std::current_exception());
  }
}

net::awaitable<Response> Server::Impl::dispatch_awaiting(Router::Match match, Request& request) const {
  std::exception_ptr failure;
  try {
    co_return co_await router.run_awaiting(std::move(match), request);
  } catch (...) {
    failure = std::current_exception();
  }
  // A connection that the server's stop cancels ends without an answer.
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
    throw boost::system::system_error(net::error::operation_aborted);
  co_return handler_failure(request, failure);
}

Server::Server(const Router& router, socketio::Server* sockets, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, sockets, std::move(options))) {}

Server::~Server() = default;

void Server::listen(const std::string& host, unsigned short port) {
  if (!raise_open_files_limit())
    log_record(spdlog::level::warn, {"Could not raise the open-files limit", std::nullopt});
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(host, std::to_string(port));
  const tcp::endpoint endpoint = *results.begin();
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  impl_->policy.emplace(endpoint.address().is_loopback(), impl_->options.allowed_origins);
  if (impl_->sockets) impl_->sockets->engine().start(impl_->ioc.get_executor());
}

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  net::co_spawn(impl_->accept_strand, impl_->accept_loop(), net::detached);
  impl_->contexts.run();
}

void Server::stop() {
  net::post(impl_->accept_strand, [impl = impl_.get()] { impl->shut_down(); });
}

}  // namespace tavrin::api::http

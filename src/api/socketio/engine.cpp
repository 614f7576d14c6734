/*
 * Serves the HTTP long-polling side of Engine.IO protocol 4 and keeps the table of open sessions.
 * handle_polling opens a session when there is no sid; otherwise a GET waits in poll for outgoing
 * packets and a POST has its packets decoded and passed one by one to receive, which calls the
 * handlers or the session. start has to come before the first session, since each is built with
 * the executor stored there. mutex_ guards the executor and the table, and is released before
 * sessions are started or closed and before handlers run, because forget takes it again.
 */
#include "api/socketio/engine.h"

#include <algorithm>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "api/socketio/random_id.h"
#include "core/logging_setup.h"
#include "core/util/json.h"
#include "core/util/url.h"

namespace tavrin::api::socketio {
namespace http = beast::http;
namespace {

// The payload is prepared last because Beast derives Content-Length from the body set just before.
// no-store keeps caches from answering a later poll with an old one.
HttpResponse answer(const HttpRequest& request, http::status status, std::string content_type, std::string body) {
  HttpResponse response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace

// Splits by hand and decodes after splitting, so an encoded & or = stays inside its value.
// "?a=1&b&=2" gives a = "1" and b = "", and drops the last pair for its empty key. No question
// mark gives an empty result.
Query parse_query(std::string_view target) {
  Query query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further & the position is npos, and substr then takes all that is left; the same
    // holds for a key without =.
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (!key.empty()) query.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::string_view engine_error_message(EngineError error) {
  // Indexed by the numeric value of EngineError, which engine_error also sends as the code, so the
  // order here must follow the enum: entry 1 is "Session ID unknown".
  static constexpr std::string_view messages[] = {"Transport unknown", "Session ID unknown", "Bad handshake method",
                                                  "Bad request",       "Forbidden",          "Unsupported protocol version"};
  return messages[static_cast<int>(error)];
}

// An empty message falls back to the standard text. Only forbidden answers 403; the other errors
// answer 400.
HttpResponse engine_error(const HttpRequest& request, EngineError error, std::string_view message) {
  const Json body = {{"code", static_cast<int>(error)},
                     {"message", std::string(message.empty() ? engine_error_message(error) : message)}};
  return answer(request, error == EngineError::forbidden ? http::status::forbidden : http::status::bad_request,
                "application/json", body.dump());
}

Engine::Engine(const Options& options, Handlers handlers) : options_(options), handlers_(std::move(handlers)) {}

void Engine::start(net::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

void Engine::stop() {
  // Closing works on a copy: the lock is free again by then, the shared pointers keep each session
  // alive through its close, and removals from the table cannot disturb the loop.
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& [sid, session] : sessions) session->close("server shutting down");
}

std::size_t Engine::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t Engine::parked_polls() const {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [sid, session] : sessions_) sessions.push_back(session);
  }
  // Asked outside the lock, so the count is a snapshot that may already be out of date.
  return static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(),
                                                [](const auto& session) { return session->poll_parked(); }));
}

// The session enters the table before it starts, so it can already be found, or forgotten, once it
// is running.
std::shared_ptr<Session> Engine::create_session(Session::Transport transport) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto sid = random_id();
    session = std::make_shared<Session>(*this, sid, transport, options_, executor_);
    sessions_.emplace(std::move(sid), session);
  }
  session->start();
  // The sid is a bearer token: it stays out of the log.
  logging::channel(logging::ENGINEIO_CHANNEL)
      ->debug("Session opened on {}", transport == Session::Transport::polling ? "polling" : "websocket");
  return session;
}

// maxPayload announces the same limit that post enforces.
std::string Engine::open_packet(const Session& session, bool can_upgrade) const {
  Json open = {{"sid", session.sid()},
               {"upgrades", can_upgrade ? Json::array({"websocket"}) : Json::array()},
               {"pingInterval", options_.ping_interval.count()},
               {"pingTimeout", options_.ping_timeout.count()},
               {"maxPayload", options_.max_payload}};
  return engineio::encode(engineio::PacketType::open, open.dump());
}

// Returns shared ownership, so the session stays valid for the caller even if it is forgotten
// meanwhile; nullptr for an unknown sid.
std::shared_ptr<Session> Engine::find(std::string_view sid) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(sid));
  return it == sessions_.end() ? nullptr : it->second;
}

// Drops the table's reference and then still uses the session, so the caller must hold one of its
// own. The handler runs after the removal and without the lock, so it may ask the engine for its
// count, which no longer includes this session.
void Engine::forget(Session& session, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(session.sid());
  }
  logging::channel(logging::ENGINEIO_CHANNEL)->debug("Session closed: {}", reason);
  if (handlers_.on_close) handlers_.on_close(session, reason);
}

void Engine::receive(Session& session, engineio::Packet packet) {
  using engineio::PacketType;
  switch (packet.type) {
    case PacketType::message:
      // Binary data goes only to on_binary; with no such handler it is dropped, not passed to
      // on_message.
      if (packet.binary) {
        if (handlers_.on_binary) handlers_.on_binary(session, packet.data);
      } else if (handlers_.on_message) {
        handlers_.on_message(session, packet.data);
      }
      return;
    case PacketType::pong:
      session.on_pong();
      return;
    case PacketType::close:
      session.close("transport close", true);
      return;
    case PacketType::ping:  // v4 clients do not ping; ignoring one is harmless
    case PacketType::noop:
      return;
    // Neither is accepted from a client on this path, so the session ends.
    case PacketType::open:
    case PacketType::upgrade:
      session.close("parse error");
      return;
  }
}

net::awaitable<HttpResponse> Engine::handle_polling(const HttpRequest& request) {
  const auto query = parse_query(request.target());
  const auto transport = query.find("transport");
  // websocket passes as a known transport but is refused further down as a bad request, so the
  // client can tell the two errors apart.
  if (transport == query.end() || (transport->second != "polling" && transport->second != "websocket"))
    co_return engine_error(request, EngineError::transport_unknown);

  if (const auto sid = query.find("sid"); sid != query.end()) {
    auto session = find(sid->second);
    if (!session) co_return engine_error(request, EngineError::session_unknown);
    // Also refuses polling on a session whose transport is no longer polling.
    if (transport->second != "polling" || session->transport() != Session::Transport::polling)
      co_return engine_error(request, EngineError::bad_request);
    if (request.method() == http::verb::get) co_return co_await poll(std::move(session), request);
    if (request.method() == http::verb::post) co_return post(*session, request);
    co_return engine_error(request, EngineError::bad_request);
  }

  if (request.method() != http::verb::get) co_return engine_error(request, EngineError::bad_handshake_method);
  if (transport->second != "polling") co_return engine_error(request, EngineError::bad_request);
  if (const auto eio = query.find("EIO"); eio == query.end() || eio->second != "4")
    co_return engine_error(request, EngineError::unsupported_protocol_version);

  auto session = create_session(Session::Transport::polling);
  co_return answer(request, http::status::ok, "text/plain; charset=UTF-8", open_packet(*session, true));
}

// Takes the session by value, so it outlives the waits even if it leaves the table meanwhile.
net::awaitable<HttpResponse> Engine::poll(std::shared_ptr<Session> session, const HttpRequest& request) {
  if (!session->begin_poll()) {
    // A client keeps one GET at a time; a second one means it lost track
    // of the session.
    session->close("transport error");
    co_return answer(request, http::status::bad_request, "text/plain; charset=UTF-8", {});
  }
  // Being woken does not prove there is something to send, so the body is asked for again after
  // each wait.
  std::optional<std::string> body;
  while (!(body = session->take_poll_body())) co_await session->wait_ready(Session::Waiter::poll);
  session->end_poll();
  co_return answer(request, http::status::ok, "text/plain; charset=UTF-8", std::move(*body));
}

HttpResponse Engine::post(Session& session, const HttpRequest& request) {
  // Any malformed POST costs the client its session, not just this request.
  auto fail = [&](http::status status, const char* reason) {
    session.close(reason);
    return answer(request, status, "text/plain; charset=UTF-8", {});
  };
  if (request[http::field::content_type].starts_with("application/octet-stream"))
    return fail(http::status::bad_request, "transport error");
  // Checked before decoding; a body of exactly max_payload still passes.
  if (request.body().size() > options_.max_payload) return fail(http::status::payload_too_large, "transport error");
  // The whole payload is decoded before any packet is delivered, so one bad packet means none of
  // them reach the handlers.
  auto packets = engineio::decode_payload(request.body());
  if (!packets) return fail(http::status::bad_request, "parse error");
  for (auto& packet : *packets) {
    // A packet may close the session. With message, close, message, the first is delivered and the
    // third dropped, and the POST still answers "ok".
    if (session.closed()) break;
    receive(session, std::move(packet));
  }
  return answer(request, http::status::ok, "text/html", "ok");
}

}  // namespace tavrin::api::socketio

// The WebSocket side of the engine: WebSocket-only sessions, the probe
// that upgrades a polling session, and the reader and writer of a session.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "api/socketio/engine.h"

namespace tavrin::socketio {
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace {

using WebSocket = websocket::stream<beast::tcp_stream>;

struct Connection {
  explicit Connection(beast::tcp_stream stream) : ws(std::move(stream)) {}
  WebSocket ws;
  bool awaiting_room = false;  // the writer waits for the socket to take more
  bool reader_done = false;    // the client's side is gone
};

std::string_view frame_text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A refused upgrade gets the reason as plain text and no WebSocket.
net::awaitable<void> refuse(beast::tcp_stream& stream, const HttpRequest& request, EngineError error) {
  http::response<http::string_body> response(http::status::bad_request, request.version());
  response.set(http::field::content_type, "text/plain; charset=UTF-8");
  response.keep_alive(false);
  response.body() = std::string(engine_error_message(error));
  response.prepare_payload();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
}

// Opens the WebSocket on the client's upgrade request. Liveness is the
// engine's heartbeat; Beast's own timeout only bounds the opening and
// closing handshakes.
net::awaitable<bool> accept(WebSocket& ws, const HttpRequest& request, std::size_t max_payload) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws.read_message_max(max_payload);
  auto [ec] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// A WebSocket for a session that already has one (or is getting one) is
// opened and closed at once: the protocol allows no HTTP refusal there, and
// clients take one for a failed connection.
net::awaitable<void> accept_and_close(beast::tcp_stream stream, const HttpRequest& request, std::size_t max_payload) {
  WebSocket ws(std::move(stream));
  if (co_await accept(ws, request, max_payload))
    co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

// Whether the next frame, read before `deadline`, is the text `expected`.
net::awaitable<bool> next_frame_is(WebSocket& ws, net::steady_timer& deadline, std::string expected) {
  using namespace net::experimental::awaitable_operators;
  beast::flat_buffer buffer;
  auto result = co_await (ws.async_read(buffer, net::as_tuple(net::use_awaitable)) ||
                          deadline.async_wait(net::as_tuple(net::use_awaitable)));
  if (result.index() != 0) co_return false;
  const auto [ec, n] = std::get<0>(result);
  co_return !ec && ws.got_text() && frame_text(buffer) == expected;
}

// The probe of an upgrade: "2probe" is answered "3probe", then "5"
// switches the session over. Anything else, or running out of time,
// leaves the session on polling.
net::awaitable<bool> probe(WebSocket& ws, Session& session, std::chrono::milliseconds timeout) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer deadline(co_await net::this_coro::executor, timeout);
  if (!co_await next_frame_is(ws, deadline, engineio::encode(engineio::PacketType::ping, "probe"))) co_return false;
  ws.text(true);
  const auto pong = engineio::encode(engineio::PacketType::pong, "probe");
  auto written = co_await (ws.async_write(net::buffer(pong), net::as_tuple(net::use_awaitable)) ||
                           deadline.async_wait(net::as_tuple(net::use_awaitable)));
  if (written.index() != 0 || std::get<0>(std::get<0>(written))) co_return false;
  session.probe_answered();
  co_return co_await next_frame_is(ws, deadline, engineio::encode(engineio::PacketType::upgrade));
}

// Hands every frame from the client to the engine until the client's side
// ends or the session does.
net::awaitable<void> read_frames(Engine& engine, std::shared_ptr<Connection> connection,
                                 std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await connection->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      connection->reader_done = true;
      const bool closed = ec == websocket::error::closed || ec == net::error::eof;
      session->close(closed ? "transport close" : "transport error");
      co_return;
    }
    if (connection->ws.got_binary()) {
      engine.receive(*session, engineio::Packet{engineio::PacketType::message, std::string(frame_text(buffer)), true});
    } else if (auto packet = engineio::decode(frame_text(buffer))) {
      engine.receive(*session, std::move(*packet));
    } else {
      session->close("parse error");
    }
    if (session->closed()) co_return;
  }
}

// Hands the socket to the session, which writes its frames from whichever
// thread sends them (Fanout), and finishes the writes that the socket cut
// short, until the session ends; then says goodbye if the client is still
// there. The session's frames are framed by the session rather than by
// Beast, so that a backlog leaves in one gather write.
//
// Beast still writes the reader's automatic answers (a pong, the close
// reply). Those could interleave with the session's frames only while a
// write is cut short by a full socket buffer: Socket.IO clients send no
// pings, and a close reply comes when the connection ends anyway.
net::awaitable<void> write_frames(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session) {
  auto& ws = connection->ws;
  auto& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  auto sender = SocketSender::duplicate(socket.native_handle(), ec);
  if (ec) {
    session->close("transport error");
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  session->attach(std::move(sender), co_await net::this_coro::executor);
  for (;;) {
    co_await session->wait_ready(Session::Waiter::socket);
    if (session->closed()) break;
    connection->awaiting_room = true;
    std::tie(ec) = co_await socket.async_wait(net::socket_base::wait_write, net::as_tuple(net::use_awaitable));
    connection->awaiting_room = false;
    if (ec) {
      session->close("transport error");
      break;
    }
    session->flush();
  }
  if (ec || session->stream_broken()) {
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  if (connection->reader_done || !socket.is_open()) co_return;
  ws.text(true);
  // The JavaScript client reacts to the close frame, the Python client to
  // either; a client that ended the session itself needs no "1".
  if (!session->closed_by_client()) {
    const auto close = engineio::encode(engineio::PacketType::close);
    co_await ws.async_write(net::buffer(close), net::as_tuple(net::use_awaitable));
  }
  co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

}  // namespace

net::awaitable<void> Engine::handle_websocket(beast::tcp_stream stream, HttpRequest request) {
  const auto query = parse_query(request.target());
  const auto transport = query.find("transport");
  if (transport == query.end() || transport->second != "websocket")
    co_return co_await refuse(stream, request, EngineError::transport_unknown);

  std::shared_ptr<Session> session;
  if (const auto sid = query.find("sid"); sid != query.end()) {
    session = find(sid->second);
    if (!session) co_return co_await refuse(stream, request, EngineError::session_unknown);
    if (!session->begin_upgrade()) co_return co_await accept_and_close(std::move(stream), request, options_.max_payload);
  } else if (const auto eio = query.find("EIO"); eio == query.end() || eio->second != "4") {
    co_return co_await refuse(stream, request, EngineError::unsupported_protocol_version);
  }

  auto connection = std::make_shared<Connection>(std::move(stream));
  auto& ws = connection->ws;
  if (!co_await accept(ws, request, options_.max_payload)) {
    if (session) session->abort_upgrade();
    co_return;
  }

  if (session) {
    if (!co_await probe(ws, *session, options_.upgrade_timeout)) {
      session->abort_upgrade();
      beast::get_lowest_layer(ws).close();
      co_return;
    }
    session->finish_upgrade();
  } else {
    session = create_session(Session::Transport::websocket);
    ws.text(true);
    const auto open = open_packet(*session, false);
    if (auto [ec, n] = co_await ws.async_write(net::buffer(open), net::as_tuple(net::use_awaitable)); ec) {
      session->close("transport error");
      co_return;
    }
  }

  // A session ended by the server (ping timeout, a client that cannot keep
  // up, shutdown) wakes the writer, which says goodbye; a writer waiting on
  // a client that stopped reading has to be cut off instead.
  const auto executor = co_await net::this_coro::executor;
  session->on_transport_close([executor, weak = std::weak_ptr(connection)] {
    net::post(executor, [weak] {
      if (auto connection = weak.lock(); connection && connection->awaiting_room)
        beast::get_lowest_layer(connection->ws).close();
    });
  });

  using namespace net::experimental::awaitable_operators;
  co_await (read_frames(*this, connection, session) && write_frames(connection, session));
}

}  // namespace tavrin::socketio

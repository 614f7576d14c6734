// The WebSocket side of the engine: WebSocket-only sessions, the probe
// that upgrades a polling session, and the reader and writer of a session.
//
// Beast opens the WebSocket; from then on the connection's frames are read
// by a FrameReader and written by one FrameWriter (the session's, or the
// probe's before the session is carried), so that every byte on the socket
// belongs to a whole frame: Beast would answer pings and closes with
// frames of its own, written beside the session's.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "api/socketio/engine.h"
#include "api/socketio/frame_reader.h"

namespace tavrin::api::socketio {
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace frame = websocket_frame;
using namespace net::experimental::awaitable_operators;
namespace {

using tcp = net::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

// What the opening and closing handshakes may take, as Beast's timeout had
// it: a client that does not finish its part in this time is cut off.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};

struct Connection {
  Connection(tcp::socket s, std::size_t max_message)
      : socket(std::move(s)),
        reader(max_message),
        session_end(socket.get_executor(), net::steady_timer::time_point::max()),
        reader_end(socket.get_executor(), net::steady_timer::time_point::max()) {}
  tcp::socket socket;
  FrameReader reader;
  // Cancelled when the session ends, and when the reader does: the writer
  // waits on them.
  net::steady_timer session_end;
  net::steady_timer reader_end;
  bool reader_done = false;  // the client's side is gone, or said its last
  // The close frame that the client's last frame asks for: the echo of its
  // close, or the protocol error it made.
  std::optional<std::uint16_t> close_code;
};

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

// Beast's opening handshake on the client's upgrade request. Liveness is
// the engine's heartbeat; Beast's own timeout only bounds the handshakes.
net::awaitable<bool> open(WebSocket& ws, const HttpRequest& request, std::size_t max_payload) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, websocket::stream_base::none(), false});
  ws.read_message_max(max_payload);
  auto [ec] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// A WebSocket for a session that already has one (or is getting one) is
// opened and closed at once: the protocol allows no HTTP refusal there, and
// clients take one for a failed connection. Beast alone writes on it.
net::awaitable<void> open_and_close(beast::tcp_stream stream, const HttpRequest& request, std::size_t max_payload) {
  WebSocket ws(std::move(stream));
  if (co_await open(ws, request, max_payload))
    co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

// Writes all that `writer` has, with `data`, before the session's writer
// owns the socket.
net::awaitable<bool> write_whole(tcp::socket& socket, FrameWriter& writer,
                                 std::span<const OutgoingPacket* const> data = {}) {
  for (auto buffers = writer.next(data); !buffers.empty(); buffers = writer.next({})) {
    auto [ec, n] = co_await net::async_write(socket, buffers, net::as_tuple(net::use_awaitable));
    writer.written(n);
    if (ec) co_return false;
  }
  co_return true;
}

// Reads until the reader has an item that is not a pong; nullopt when the
// client's side ends.
net::awaitable<std::optional<FrameReader::Item>> next_item(Connection& connection) {
  for (;;) {
    const auto item = connection.reader.next();
    if (item.kind == FrameReader::Kind::pong) continue;
    if (item.kind != FrameReader::Kind::incomplete) co_return item;
    auto [ec, n] = co_await connection.socket.async_read_some(connection.reader.prepare(),
                                                              net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;
    connection.reader.commit(n);
  }
}

// The next message of the probe, which is text; pings on the way are
// answered. nullopt for anything else.
net::awaitable<std::optional<std::string>> probe_text(Connection& connection, FrameWriter& writer) {
  for (;;) {
    const auto item = co_await next_item(connection);
    if (!item) co_return std::nullopt;
    if (item->kind == FrameReader::Kind::text) co_return std::string(item->payload);
    if (item->kind != FrameReader::Kind::ping) co_return std::nullopt;
    writer.pong(item->payload);
    if (!co_await write_whole(connection.socket, writer)) co_return std::nullopt;
  }
}

// The probe of an upgrade: "2probe" is answered "3probe", then "5"
// switches the session over. Anything else leaves the session on polling.
// Its frames are written whole, one after the other, before the session's
// writer takes the socket.
net::awaitable<bool> probe_steps(Connection& connection, Session& session) {
  FrameWriter writer;
  const auto ping = engineio::encode(engineio::PacketType::ping, "probe");
  const auto upgrade = engineio::encode(engineio::PacketType::upgrade);
  const auto answer = std::make_shared<const std::string>(engineio::encode(engineio::PacketType::pong, "probe"));
  const std::array<const OutgoingPacket*, 1> data{&answer};
  if (co_await probe_text(connection, writer) != ping) co_return false;
  if (!co_await write_whole(connection.socket, writer, data)) co_return false;
  session.probe_answered();
  co_return co_await probe_text(connection, writer) == upgrade;
}

net::awaitable<bool> probe(Connection& connection, Session& session, std::chrono::milliseconds timeout) {
  net::steady_timer deadline(co_await net::this_coro::executor, timeout);
  const auto result =
      co_await (probe_steps(connection, session) || deadline.async_wait(net::as_tuple(net::use_awaitable)));
  co_return result.index() == 0 && std::get<0>(result);
}

// Hands every message from the client to the engine and answers its pings,
// until its side ends: a close frame, a broken frame, the end of the
// stream. Once the session has ended, messages are dropped and the reader
// waits for the client's close frame, the reply to the goodbye.
net::awaitable<void> read_frames(Engine& engine, std::shared_ptr<Connection> connection,
                                 std::shared_ptr<Session> session) {
  for (;;) {
    const auto item = co_await next_item(*connection);
    if (!item) {
      session->close("transport close");
      break;
    }
    if (item->kind == FrameReader::Kind::close || item->kind == FrameReader::Kind::failed) {
      connection->close_code = item->code;
      session->close(item->kind == FrameReader::Kind::close ? "transport close" : "transport error");
      break;
    }
    if (session->closed()) continue;
    switch (item->kind) {
      case FrameReader::Kind::ping:
        session->pong(item->payload);
        break;
      case FrameReader::Kind::binary:
        engine.receive(*session, engineio::Packet{engineio::PacketType::message, std::string(item->payload), true});
        break;
      case FrameReader::Kind::text:
        if (auto packet = engineio::decode(item->payload)) engine.receive(*session, std::move(*packet));
        else session->close("parse error");
        break;
      default:
        break;
    }
  }
  connection->reader_done = true;
  connection->reader_end.cancel();
}

enum class Woken { room, timer, failed };

// Waits until the socket takes more, or `timer` expires or is cancelled.
net::awaitable<Woken> room_or(Connection& connection, net::steady_timer& timer) {
  const auto woken =
      co_await (connection.socket.async_wait(net::socket_base::wait_write, net::as_tuple(net::use_awaitable)) ||
                timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (woken.index() == 1) co_return Woken::timer;
  co_return std::get<0>(std::get<0>(woken)) ? Woken::failed : Woken::room;
}

// Once the session has ended, unless the client is gone or the socket
// broke: the frame in progress finished, the goodbye (the Engine.IO close
// packet when the server ends the session, and a close frame), then the
// client's close frame awaited, all within the closing handshake's time.
net::awaitable<void> say_goodbye(Connection& connection, Session& session) {
  if (session.write_failed() || (connection.reader_done && !connection.close_code)) co_return;
  // The JavaScript client reacts to the close frame, the Python client to
  // either; a client that ended the session itself needs no "1".
  session.end_stream(connection.close_code.value_or(frame::CLOSE_NORMAL),
                     !connection.close_code && !session.closed_by_client());
  const auto deadline = std::chrono::steady_clock::now() + HANDSHAKE_TIMEOUT;
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  while (!session.stream_ended()) {
    if (co_await room_or(connection, timer) != Woken::room) co_return;
    session.flush();
  }
  if (session.write_failed() || connection.reader_done) co_return;
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.reader_end.expires_at(deadline);
  co_await connection.reader_end.async_wait(net::as_tuple(net::use_awaitable));
}

// Finishes the writes that the socket cut short, until the session ends;
// the rest of the writing happens in Session::flush(), on whichever thread
// sends (Fanout). Then the goodbye, and the connection is closed.
net::awaitable<void> write_frames(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session) {
  for (;;) {
    co_await session->wait_ready(Session::Waiter::socket);
    if (session->closed()) break;
    // A session that ends meanwhile leaves the rest to the goodbye, which
    // gives up on a client that does not read.
    if (co_await room_or(*connection, connection->session_end) == Woken::failed) {
      session->close("transport error");
      break;
    }
    session->flush();
  }
  co_await say_goodbye(*connection, *session);
  session->detach();
  boost::system::error_code ignored;
  connection->socket.close(ignored);
}

}  // namespace

net::awaitable<void> Engine::handle_websocket(beast::tcp_stream stream, HttpRequest request) {
  const auto query = parse_query(request.target());
  const auto transport = query.find("transport");
  if (transport == query.end() || transport->second != "websocket")
    co_return co_await refuse(stream, request, EngineError::transport_unknown);

  std::shared_ptr<Session> session;
  const auto sid = query.find("sid");
  const bool upgrade = sid != query.end();
  if (upgrade) {
    session = find(sid->second);
    if (!session) co_return co_await refuse(stream, request, EngineError::session_unknown);
    if (!session->begin_upgrade()) co_return co_await open_and_close(std::move(stream), request, options_.max_payload);
  } else if (const auto eio = query.find("EIO"); eio == query.end() || eio->second != "4") {
    co_return co_await refuse(stream, request, EngineError::unsupported_protocol_version);
  }

  std::shared_ptr<Connection> connection;
  {
    WebSocket ws(std::move(stream));
    if (!co_await open(ws, request, options_.max_payload)) {
      if (upgrade) session->abort_upgrade();
      co_return;
    }
    connection = std::make_shared<Connection>(ws.next_layer().release_socket(), options_.max_payload);
  }

  if (upgrade) {
    if (!co_await probe(*connection, *session, options_.upgrade_timeout)) {
      session->abort_upgrade();
      co_return;
    }
    session->finish_upgrade();
  } else {
    session = create_session(Session::Transport::websocket);
  }

  boost::system::error_code ec;
  auto sender = SocketSender::duplicate(connection->socket.native_handle(), ec);
  if (ec) {
    session->close("transport error");
    co_return;
  }
  const auto executor = co_await net::this_coro::executor;
  session->attach(std::move(sender), executor);
  // A WebSocket-only session's first frame is its open packet.
  if (!upgrade) session->send(std::make_shared<const std::string>(open_packet(*session, false)));

  // A session ended elsewhere (ping timeout, a client that cannot keep up,
  // shutdown) wakes a writer that waits for room.
  session->on_transport_close([executor, weak = std::weak_ptr(connection)] {
    net::post(executor, [weak] {
      if (auto connection = weak.lock()) connection->session_end.cancel();
    });
  });

  co_await (read_frames(*this, connection, session) && write_frames(connection, session));
}

}  // namespace tavrin::api::socketio

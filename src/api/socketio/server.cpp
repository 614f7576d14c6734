#include "api/socketio/server.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "api/socketio/engine.h"
#include "api/socketio/random_id.h"
#include "api/socketio/socketio_packet.h"
#include "core/logging_setup.h"
#include "core/metrics.h"

namespace tavrin::api::socketio {

struct Server::Impl {
  // A session whose client joined the default namespace.
  struct Client {
    std::string socket_id;
    // Binary attachments still to come for the last packet; touched only
    // while handling that session's own messages, which never overlap.
    std::size_t pending_attachments = 0;
  };
  struct Entry {
    std::shared_ptr<Session> session;
    std::shared_ptr<Client> client;
  };

  explicit Impl(Options opts)
      : options(opts),
        engine(options, {[this](Session& s, std::string_view text) { on_message(s, text); },
                         [this](Session& s, std::string_view) { on_binary(s); },
                         [this](Session& s, const std::string& reason) { leave(s, reason); }}) {}

  void on_message(Session& session, std::string_view text);
  void on_binary(Session& session);
  void connect(Session& session);
  // The session's client leaves the namespace, if it had joined.
  void leave(Session& session, const std::string& reason);
  static OutgoingPacket outgoing(const Packet& packet);
  void send(Session& session, const Packet& packet);
  template <typename Hook, typename... Args>
  void call_hook(const Hook& hook, const char* name, const Args&... args);

  const Options options;
  Engine engine;
  ConnectHandler connect_hook;
  DisconnectHandler disconnect_hook;

  // The clients in the order they joined, the order an emit writes to them
  // in: one process's sockets (tabs of one browser, the clients of one
  // program) then take their frames together, and the process wakes once
  // for them rather than once for each.
  mutable std::shared_mutex mutex;
  std::vector<Entry> clients;
  std::vector<Entry>::const_iterator find_locked(const Session& session) const {
    return std::find_if(clients.begin(), clients.end(), [&](const Entry& e) { return e.session.get() == &session; });
  }
};

template <typename Hook, typename... Args>
void Server::Impl::call_hook(const Hook& hook, const char* name, const Args&... args) {
  if (!hook) return;
  try {
    hook(args...);
  } catch (const std::exception& e) {
    logging::channel(logging::SOCKETIO_CHANNEL)->error("The {} handler failed: {}", name, e.what());
  }
}

OutgoingPacket Server::Impl::outgoing(const Packet& packet) {
  return std::make_shared<const std::string>(engineio::encode(engineio::PacketType::message, encode(packet)));
}

void Server::Impl::send(Session& session, const Packet& packet) { session.send(outgoing(packet)); }

void Server::Impl::on_message(Session& session, std::string_view text) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mutex);
    if (auto it = find_locked(session); it != clients.end()) client = it->client;
  }
  const bool connected = client != nullptr;
  auto packet = decode(text);
  // An undecodable packet, or text while binary attachments are still
  // due: the client is broken.
  if (!packet || (client && client->pending_attachments > 0)) {
    session.close("parse error");
    return;
  }
  if (packet->nsp != "/") {
    if (packet->type == PacketType::connect)
      send(session, Packet{PacketType::connect_error, packet->nsp, {}, 0, Json{{"message", "Invalid namespace"}}});
    else if (packet->type != PacketType::disconnect)
      session.close("parse error");
    return;
  }
  switch (packet->type) {
    case PacketType::connect:
      if (connected) session.close("parse error");
      else connect(session);
      return;
    case PacketType::disconnect:
      leave(session, "client namespace disconnect");
      return;
    case PacketType::event:
    case PacketType::ack:
    case PacketType::binary_event:
    case PacketType::binary_ack:
      // Client events are accepted and ignored.
      if (!connected) session.close("parse error");
      else client->pending_attachments = packet->attachments;
      return;
    case PacketType::connect_error:
      session.close("parse error");
      return;
  }
}

void Server::Impl::connect(Session& session) {
  auto socket_id = random_id();
  const auto accept = outgoing(Packet{PacketType::connect, "/", {}, 0, Json{{"sid", socket_id}}});
  // The accept is queued and the client joins in one step with respect to
  // emits: every event emitted after the accept follows it in the queue,
  // even one that the client asks for the moment it reads the accept.
  Fanout fanout;
  {
    std::unique_lock lock(mutex);
    if (!session.send(accept, fanout)) return;
    clients.push_back(Entry{session.shared_from_this(), std::make_shared<Client>(Client{socket_id, 0})});
  }
  fanout.deliver();
  session.joined();
  logging::channel(logging::SOCKETIO_CHANNEL)->debug("Client {} joined", socket_id);
  call_hook(connect_hook, "connect", socket_id);
}

void Server::Impl::on_binary(Session& session) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mutex);
    if (auto it = find_locked(session); it != clients.end()) client = it->client;
  }
  if (client && client->pending_attachments > 0) --client->pending_attachments;
  else session.close("parse error");
}

void Server::Impl::leave(Session& session, const std::string& reason) {
  std::string socket_id;
  {
    std::unique_lock lock(mutex);
    const auto it = find_locked(session);
    if (it == clients.end()) return;
    socket_id = it->client->socket_id;
    clients.erase(it);
  }
  logging::channel(logging::SOCKETIO_CHANNEL)->debug("Client {} left: {}", socket_id, reason);
  call_hook(disconnect_hook, "disconnect", socket_id, reason);
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

void Server::on_connect(ConnectHandler handler) { impl_->connect_hook = std::move(handler); }

void Server::on_disconnect(DisconnectHandler handler) { impl_->disconnect_hook = std::move(handler); }

namespace {

void refuse_reserved(std::string_view event) {
  if (is_reserved_event_name(event))
    throw std::invalid_argument("\"" + std::string(event) + "\" is reserved by Socket.IO clients");
}

OutgoingPacket event_packet(std::string_view event, const Json& data) {
  return std::make_shared<const std::string>(engineio::encode(engineio::PacketType::message, encode_event(event, data)));
}

}  // namespace

void Server::emit(std::string_view event, const Json& data) {
  refuse_reserved(event);
  if (client_count() == 0) return;
  const auto packet = event_packet(event, data);
  // Queued here, so that the caller's events are in every queue, in order,
  // when emit returns; they are written together afterwards.
  Fanout fanout;
  std::uint64_t sent = 0, dropped = 0;
  {
    std::shared_lock lock(impl_->mutex);
    for (const auto& entry : impl_->clients) ++(entry.session->send(packet, fanout) ? sent : dropped);
  }
  fanout.deliver();
  auto& counts = metrics::registry();
  counts.events_sent.add(sent);
  if (dropped) counts.events_dropped.add(dropped);
}

bool Server::emit_to(const std::string& socket_id, std::string_view event, const Json& data) {
  refuse_reserved(event);
  std::shared_ptr<Session> session;
  {
    std::shared_lock lock(impl_->mutex);
    const auto it = std::find_if(impl_->clients.begin(), impl_->clients.end(),
                                 [&](const Impl::Entry& e) { return e.client->socket_id == socket_id; });
    if (it == impl_->clients.end()) return false;
    session = it->session;
  }
  const bool queued = session->send(event_packet(event, data));
  (queued ? metrics::registry().events_sent : metrics::registry().events_dropped).add();
  return queued;
}

std::size_t Server::session_count() const { return impl_->engine.session_count(); }

std::size_t Server::parked_polls() const { return impl_->engine.parked_polls(); }

std::size_t Server::client_count() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->clients.size();
}

Engine& Server::engine() { return impl_->engine; }

}  // namespace tavrin::api::socketio

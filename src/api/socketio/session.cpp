#include "api/socketio/session.h"

#include <algorithm>
#include <array>
#include <string>

#include "api/socketio/engine.h"
#include "api/socketio/engineio_packet.h"
#include "api/socketio/websocket_frame.h"
#include "core/logging_setup.h"

namespace tavrin::api::socketio {
namespace {

// A polling answer carries at most this many packets: the Python client
// refuses longer payloads and drops the connection.
constexpr std::size_t MAX_PACKETS_PER_POLL = 16;

const OutgoingPacket& ping_packet() {
  static const OutgoingPacket packet = std::make_shared<const std::string>(engineio::encode(engineio::PacketType::ping));
  return packet;
}

const OutgoingPacket& close_packet() {
  static const OutgoingPacket packet = std::make_shared<const std::string>(engineio::encode(engineio::PacketType::close));
  return packet;
}

}  // namespace

// Engine and options are kept by reference, so both must outlive the session.
Session::Session(Engine& engine, std::string sid, Transport transport, const Options& options,
                 net::any_io_executor executor)
    : engine_(engine),
      sid_(std::move(sid)),
      options_(options),
      strand_(net::make_strand(std::move(executor))),
      timer_(strand_),
      connect_timer_(strand_),
      transport_(transport) {}

void Session::start() {
  net::co_spawn(strand_, heartbeat(shared_from_this()), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logging::channel(logging::ENGINEIO_CHANNEL)->error("Heartbeat failed: {}", e.what());
    }
  });
  net::post(strand_, [self = shared_from_this()] {
    self->connect_timer_.expires_after(self->options_.connect_timeout);
    self->connect_timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      {
        // Cancelling cannot recall a handler that is already queued, nor stop a timer that is not
        // armed yet, so the flag decides.
        std::lock_guard lock(self->mutex_);
        if (self->joined_) return;
      }
      self->close("connect timeout");
    });
  });
}

void Session::joined() {
  {
    std::lock_guard lock(mutex_);
    joined_ = true;
  }
  net::post(strand_, [self = shared_from_this()] { self->connect_timer_.cancel(); });
}

// With the default options a client that never answers is closed 45 s after start(): 25 s until
// the ping, then 20 s for the pong.
net::awaitable<void> Session::heartbeat([[maybe_unused]] std::shared_ptr<Session> self) {
  for (;;) {
    timer_.expires_after(options_.ping_interval);
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (closed()) co_return;
    {
      // Set before the ping is queued: on_pong() ignores a pong that is not due, so a fast answer
      // would otherwise be lost and count as a timeout.
      std::lock_guard lock(mutex_);
      pong_due_ = true;
    }
    send(ping_packet());
    // The pong deadline runs from the moment the ping is queued, so a
    // polling client that vanished is dropped without a GET to carry it.
    awaiting_pong_phase_ = true;
    timer_.expires_after(options_.ping_timeout);
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    awaiting_pong_phase_ = false;
    bool timed_out;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      timed_out = pong_due_;
    }
    if (timed_out) {
      close("ping timeout");
      co_return;
    }
  }
}

void Session::on_pong() {
  {
    std::lock_guard lock(mutex_);
    if (!pong_due_) return;
    pong_due_ = false;
  }
  // The next ping follows one interval after this pong.
  net::post(strand_, [self = shared_from_this()] {
    // A pong that arrives just as the deadline expires must not cut short the interval before the
    // next ping.
    if (self->awaiting_pong_phase_) self->timer_.cancel();
  });
}

bool Session::send(OutgoingPacket packet) {
  Fanout fanout;
  const bool queued = send(std::move(packet), fanout);
  fanout.deliver();
  return queued;
}

bool Session::send(OutgoingPacket packet, Fanout& fanout) {
  bool drop = false;
  std::size_t backlog = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || dropping_) return false;
    if (queue_.size() >= options_.max_queued_packets) {
      dropping_ = drop = true;
      backlog = queue_.size();
    } else {
      queue_.push_back(std::move(packet));
      if (write_executor_) {
        // A stalled socket is the writer's until it has room again.
        if (!write_due_ && !stalled_) {
          write_due_ = true;
          fanout.writes_.push_back(shared_from_this());
        }
      } else if (waiting_ && ready_locked(*waiting_)) {
        fanout.released_.push_back(std::move(*take_waiter_locked()));
      }
    }
  }
  if (drop) {
    logging::channel(logging::ENGINEIO_CHANNEL)
        ->warn("Dropping a client that cannot keep up: {} packets are waiting for it", backlog);
    close_later("transport error");
  }
  return !drop;
}

void Session::close(const std::string& reason, bool by_client) {
  std::optional<Wakeup> waiter;
  std::function<void()> on_transport_close;
  {
    // A frame half written stays with the writer, which finishes it before
    // the transport's goodbye.
    std::scoped_lock lock(write_mutex_, mutex_);
    if (closed_) return;
    closed_ = true;
    closed_by_client_ = by_client;
    queue_.clear();
    waiter = take_waiter_locked();
    on_transport_close = std::move(on_transport_close_);
  }
  release(std::move(waiter));
  if (on_transport_close) on_transport_close();
  net::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    self->connect_timer_.cancel();
  });
  engine_.forget(*this, reason);
}

bool Session::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Session::closed_by_client() const {
  std::lock_guard lock(mutex_);
  return closed_by_client_;
}

Session::Transport Session::transport() const {
  std::lock_guard lock(mutex_);
  return transport_;
}

bool Session::begin_poll() {
  std::lock_guard lock(mutex_);
  if (polling_) return false;
  polling_ = true;
  return true;
}

void Session::end_poll() {
  std::lock_guard lock(mutex_);
  polling_ = false;
}

// The order of the cases matters. After the switch to WebSocket the queue is left to the socket
// writer, and before it queued packets go ahead of the probe's noop. 40 waiting packets leave in
// bodies of 16, 16 and 8.
std::optional<std::string> Session::take_poll_body() {
  std::lock_guard lock(mutex_);
  if (closed_) return engineio::encode(closed_by_client_ ? engineio::PacketType::noop : engineio::PacketType::close);
  if (transport_ == Transport::websocket) return engineio::encode(engineio::PacketType::noop);
  if (!queue_.empty()) {
    std::string body;
    for (std::size_t n = 0; n < MAX_PACKETS_PER_POLL && !queue_.empty(); ++n) {
      engineio::append_to_payload(body, *queue_.front());
      queue_.pop_front();
    }
    return body;
  }
  // Stays true until the upgrade finishes or is aborted, so further GETs are answered at once
  // instead of parking.
  if (probed_) return engineio::encode(engineio::PacketType::noop);
  return std::nullopt;
}

bool Session::poll_parked() const {
  std::lock_guard lock(mutex_);
  return waiting_ == Waiter::poll;
}

void Session::attach(SocketSender sender, net::any_io_executor executor) {
  {
    std::scoped_lock lock(write_mutex_, mutex_);
    if (closed_) return;
    sender_ = std::move(sender);
    write_executor_ = std::move(executor);
  }
  flush();
}

void Session::flush() {
  std::lock_guard lock(write_mutex_);
  write_locked();
}

void Session::write_locked() {
  boost::system::error_code ec;
  while (write_some(ec)) {
  }
  if (ec) close_later("transport error");
}

void Session::close_later(std::string reason) {
  // The sending thread may hold locks of the layers above; the close that
  // informs them runs later, on the session's strand.
  net::post(strand_, [self = shared_from_this(), reason = std::move(reason)] { self->close(reason); });
}

bool Session::write_some(boost::system::error_code& ec) {
  // The frames stay in the queue until the writer has taken them, and
  // while write_mutex_ is held nothing else takes them out (close() waits
  // for it; a polling GET takes none once the WebSocket carries the
  // session), so pointing at them is safe: a deque's elements stay where
  // they are as it grows.
  std::array<const OutgoingPacket*, FrameWriter::MAX_DATA_FRAMES> frames;
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    // Sends from here on need a flush of their own: this one may have
    // gathered its frames before they were queued.
    write_due_ = stalled_ = false;
    if (write_failed_ || !sender_) return false;
    count = std::min(frames.size(), queue_.size());
    for (std::size_t i = 0; i < count; ++i) frames[i] = &queue_[i];
  }
  const auto buffers = writer_.next(std::span(frames).first(count));
  if (buffers.empty()) return false;
  const auto written = sender_.send(buffers, ec);
  if (ec == net::error::would_block) ec = {};
  if (ec) {
    std::lock_guard lock(mutex_);
    write_failed_ = true;
    return false;
  }
  const bool all = written == net::buffer_size(buffers);
  const auto taken = writer_.written(written);
  std::optional<Wakeup> writer;
  {
    std::lock_guard lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!all) {
      stalled_ = true;
      if (waiting_ == Waiter::socket) writer = take_waiter_locked();
    }
  }
  release(std::move(writer));
  return all;
}

void Session::pong(std::string_view payload) {
  std::lock_guard lock(write_mutex_);
  writer_.pong(payload);
  {
    // A stalled socket is the writer's until it has room again.
    std::lock_guard queue_lock(mutex_);
    if (stalled_) return;
  }
  write_locked();
}

void Session::end_stream(std::uint16_t code, bool engineio_close) {
  std::lock_guard lock(write_mutex_);
  if (engineio_close) {
    std::lock_guard queue_lock(mutex_);
    queue_.push_back(close_packet());
  }
  writer_.close(code);
  write_locked();
}

bool Session::stream_ended() const {
  std::lock_guard lock(write_mutex_);
  return !sender_ || writer_.finished() || write_failed();
}

bool Session::write_failed() const {
  std::lock_guard lock(mutex_);
  return write_failed_;
}

void Session::detach() {
  std::lock_guard lock(write_mutex_);
  sender_.close();
}

void Session::on_transport_close(std::function<void()> callback) {
  bool now;
  {
    // Check and store share one lock with close(), so the callback is either stored in time for it
    // or called here.
    std::lock_guard lock(mutex_);
    now = closed_;
    if (!now) on_transport_close_ = std::move(callback);
  }
  if (now) callback();
}

bool Session::begin_upgrade() {
  std::lock_guard lock(mutex_);
  if (closed_ || transport_ != Transport::polling || upgrading_) return false;
  upgrading_ = true;
  return true;
}

void Session::probe_answered() {
  std::optional<Wakeup> waiter;
  {
    std::lock_guard lock(mutex_);
    probed_ = true;
    if (waiting_ == Waiter::poll) waiter = take_waiter_locked();
  }
  release(std::move(waiter));
}

void Session::finish_upgrade() {
  std::optional<Wakeup> waiter;
  {
    std::lock_guard lock(mutex_);
    transport_ = Transport::websocket;
    upgrading_ = probed_ = false;
    // A GET still parked would hold the only waiter slot, which the WebSocket writer needs next.
    if (waiting_ == Waiter::poll) waiter = take_waiter_locked();
  }
  release(std::move(waiter));
}

void Session::abort_upgrade() {
  std::lock_guard lock(mutex_);
  upgrading_ = probed_ = false;
}

bool Session::ready_locked(Waiter who) const {
  if (closed_) return true;
  if (who == Waiter::socket) return stalled_;
  return !queue_.empty() || probed_ || transport_ == Transport::websocket;
}

std::optional<Session::Wakeup> Session::take_waiter_locked() {
  waiting_.reset();
  // A plain move would leave waiter_ engaged with a moved-from handler, which the next caller
  // would post.
  return std::exchange(waiter_, std::nullopt);
}

void Session::release(std::optional<Wakeup> waiter) {
  if (!waiter) return;
  net::post(waiter->executor, std::move(waiter->handler));
}

void Fanout::deliver() {
  for (auto& released : released_) Session::release(std::move(released));
  released_.clear();
  // A session's write executor is set once, when its WebSocket is attached
  // and before any send can gather it here.
  struct Batch {
    const net::execution_context* context;
    net::any_io_executor executor;
    std::vector<std::shared_ptr<Session>> sessions;
  };
  std::vector<Batch> batches;
  for (std::size_t i = WRITTEN_IN_PLACE; i < writes_.size(); ++i) {
    const auto& executor = *writes_[i]->write_executor_;
    const auto* context = &net::query(executor, net::execution::context);
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.context == context; });
    if (batch == batches.end()) batch = batches.insert(batches.end(), Batch{context, executor, {}});
    batch->sessions.push_back(std::move(writes_[i]));
  }
  // The I/O threads' shares leave first, so that they write while this
  // thread writes its own.
  for (auto& batch : batches)
    net::post(batch.executor, [sessions = std::move(batch.sessions)] {
      for (const auto& session : sessions) session->flush();
    });
  for (std::size_t i = 0; i < std::min(WRITTEN_IN_PLACE, writes_.size()); ++i) writes_[i]->flush();
  writes_.clear();
}

net::awaitable<void> Session::wait_ready(Waiter who) {
  // The frame keeps the session alive; the initiation is named and captures
  // nothing that needs destroying (the co_await rule in core/runtime/settle.h).
  const auto self = shared_from_this();
  auto initiate = [this, who](auto handler) {
    // Taken before the handler is moved from. Tracking work keeps the I/O context running while
    // the handler is parked.
    auto executor =
        net::prefer(net::get_associated_executor(handler, strand_), net::execution::outstanding_work.tracked);
    Wakeup pending{std::move(handler), std::move(executor)};
    {
      // send() queues under the same mutex, so a packet that arrives after the caller found the
      // queue empty is either seen here or wakes the stored handler.
      std::lock_guard lock(mutex_);
      if (!ready_locked(who)) {
        waiting_ = who;
        waiter_ = std::move(pending);
        return;
      }
    }
    release(std::move(pending));
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(initiate, net::use_awaitable);
}

}  // namespace tavrin::api::socketio

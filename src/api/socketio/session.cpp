/*
 * Queues packets for one client and hands them to whichever transport drains the queue, while a
 * coroutine pings the client and ends the session when no pong comes. A transport that finds
 * nothing to do parks its handler in wait_ready(); send(), close() and the upgrade steps take it
 * out under mutex_ and post it after unlocking. The timers belong to the strand, so other threads
 * reach them by posting. A shared_ptr must already own the session when start() runs, because
 * pending work keeps it alive through shared_from_this().
 */
#include "api/socketio/session.h"

#include <algorithm>

#include "api/socketio/engine.h"
#include "api/socketio/engineio_packet.h"
#include "core/logging_setup.h"

namespace tavrin::socketio {
namespace {

// A polling answer carries at most this many packets: the Python client
// refuses longer payloads and drops the connection.
constexpr std::size_t MAX_PACKETS_PER_POLL = 16;

const OutgoingPacket& ping_packet() {
  static const OutgoingPacket packet = std::make_shared<const std::string>(engineio::encode(engineio::PacketType::ping));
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
  std::vector<Wakeup> wakeups;
  const bool queued = send(std::move(packet), wakeups);
  wake(std::move(wakeups));
  return queued;
}

bool Session::send(OutgoingPacket packet, std::vector<Wakeup>& wakeups) {
  std::optional<Wakeup> waiter;
  bool drop = false;
  std::size_t backlog = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || dropping_) return false;
    if (queue_.size() >= options_.max_queued_packets) {
      // Until the posted close runs, this flag refuses further packets, so the drop is logged and
      // posted once. With the default limit, the 4097th waiting packet triggers it.
      dropping_ = drop = true;
      backlog = queue_.size();
    } else {
      queue_.push_back(std::move(packet));
      if (waiting_ && ready_locked(*waiting_)) waiter = take_waiter_locked();
    }
  }
  if (waiter) wakeups.push_back(std::move(*waiter));
  if (drop) {
    logging::channel(logging::ENGINEIO_CHANNEL)
        ->warn("Dropping a client that cannot keep up: {} packets are waiting for it", backlog);
    // The sender may hold locks of the layers above; the close that informs
    // them runs later, on the session's strand.
    net::post(strand_, [self = shared_from_this()] { self->close("transport error"); });
  }
  return !drop;
}

void Session::close(const std::string& reason, bool by_client) {
  std::optional<Wakeup> waiter;
  std::function<void()> on_transport_close;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closed_by_client_ = by_client;
    queue_.clear();
    waiter = take_waiter_locked();
    // Moved out so that it runs once and without mutex_ held, which lets it call back into the
    // session.
    on_transport_close = std::move(on_transport_close_);
  }
  release(std::move(waiter));
  if (on_transport_close) on_transport_close();
  // The heartbeat cannot be in mid-step while this runs on the strand, so the cancel cannot slip
  // in between its closed check and its next wait.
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

void Session::peek(std::vector<OutgoingPacket>& packets, std::size_t max) const {
  packets.clear();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const auto count = std::min(max, queue_.size());
  packets.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
}

// close() may have emptied the queue while the peeked packets were being written, hence the clamp.
// New packets join at the back, so the front ones are still those peeked.
void Session::pop(std::size_t count) {
  std::lock_guard lock(mutex_);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(count, queue_.size())));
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

// For a poll these are exactly the cases in which take_poll_body() returns a body; a case added
// only there would leave a GET parked.
bool Session::ready_locked(Waiter who) const {
  if (closed_) return true;
  if (who == Waiter::socket) return !queue_.empty();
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

void Session::wake(std::vector<Wakeup> wakeups) {
  if (wakeups.size() <= 1) {
    for (auto& wakeup : wakeups) release(std::move(wakeup));
    return;
  }
  // One hand-over per I/O thread, all from here: a batch that one thread
  // passed on to the next would wake that one a scheduler trip later. On its
  // I/O thread a wake-up is queued on the thread's own list, without a
  // cross-thread signal per session.
  std::vector<std::pair<net::execution_context*, std::vector<Wakeup>>> batches;
  for (auto& wakeup : wakeups) {
    auto* context = &net::query(wakeup.executor, net::execution::context);
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == context; });
    if (batch == batches.end()) {
      batches.emplace_back(context, std::vector<Wakeup>{});
      batch = std::prev(batches.end());
    }
    batch->second.push_back(std::move(wakeup));
  }
  // Waking 1000 sessions spread over 4 contexts costs 4 posts from this thread; each then queues
  // its own share.
  for (auto& [context, batch] : batches) {
    auto executor = batch.front().executor;
    net::post(executor, [batch = std::move(batch)]() mutable {
      for (auto& wakeup : batch)
        net::post(net::prefer(wakeup.executor, net::execution::relationship.continuation), std::move(wakeup.handler));
    });
  }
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

}  // namespace tavrin::socketio

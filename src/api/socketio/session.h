#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "api/socketio/server.h"
#include "core/util/net.h"

namespace tavrin::socketio {

class Engine;

// One encoded Engine.IO packet; an emit shares one buffer among every
// session it is queued on.
using OutgoingPacket = std::shared_ptr<const std::string>;

// One Engine.IO session: its outgoing queue, which of the two transports
// carries it, its heartbeat and its end.
//
// Thread safety: every member may be called from any thread. Packets are
// queued by emitting threads and by the I/O threads; the transport that is
// current drains the queue (a parked polling GET, or the WebSocket writer).
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Transport { polling, websocket };
  // Who waits for the session to have something to send.
  enum class Waiter { poll, socket };
  // A transport that a send has made ready, still to be woken.
  struct Wakeup {
    net::any_completion_handler<void()> handler;
    net::any_io_executor executor;  // tracks work until the handler runs
  };

  Session(Engine& engine, std::string sid, Transport transport, const Options& options, net::any_io_executor executor);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& sid() const noexcept { return sid_; }

  // Starts the heartbeat: a ping every ping interval, each answered within
  // the ping timeout or the session ends with "ping timeout". Unless
  // joined() comes first, the session ends after the connect timeout
  // ("connect timeout").
  void start();
  // The client has joined a namespace: the connect timeout is off.
  void joined();

  // Queues a packet. False when the session has ended. A client that lets
  // max_queued_packets pile up is dropped (the session ends) instead of
  // growing the queue.
  bool send(OutgoingPacket packet);
  // The same, but a transport that this makes ready is added to `wakeups`
  // rather than woken: one caller queueing on many sessions then wakes
  // them all with wake() at once.
  bool send(OutgoingPacket packet, std::vector<Wakeup>& wakeups);
  // Wakes the transports with one hand-over to the I/O threads: from there
  // each wake-up is queued on the thread itself, without a cross-thread
  // signal per session.
  static void wake(std::vector<Wakeup> wakeups);

  // Ends the session: the queue is discarded, a waiting transport is
  // released, the engine forgets it. `by_client` when the client asked
  // for it. Only the first call counts.
  void close(const std::string& reason, bool by_client = false);
  bool closed() const;
  bool closed_by_client() const;

  void on_pong();

  Transport transport() const;

  // --- long-polling

  // False when a GET is already waiting (the client broke the protocol).
  bool begin_poll();
  void end_poll();
  // The body for a polling GET now, or nullopt when it has to wait.
  std::optional<std::string> take_poll_body();
  // A polling GET is waiting for something to send.
  bool poll_parked() const;

  // --- WebSocket

  // The oldest queued packets, at most `max`, without removing them (none
  // when closed); pop() them once written, so that a client that stops
  // reading still counts against the queue limit.
  void peek(std::vector<OutgoingPacket>& packets, std::size_t max) const;
  void pop(std::size_t count);
  // Called (on any thread) when the session ends while a WebSocket carries
  // it, so the transport can stop a write that a dead client blocks.
  void on_transport_close(std::function<void()> callback);

  // --- upgrade from polling to WebSocket

  // False unless the session is on polling and not already upgrading.
  bool begin_upgrade();
  // The probe was answered: release a waiting GET with a noop so that the
  // client can pause polling.
  void probe_answered();
  // The WebSocket is now the transport; the queue is flushed over it.
  void finish_upgrade();
  void abort_upgrade();

  // Completes when `who` has something to do: packets to send, the session
  // ended, or (for a poll) a noop to answer. One waiter at a time.
  net::awaitable<void> wait_ready(Waiter who);

 private:
  bool ready_locked(Waiter who) const;
  std::optional<Wakeup> take_waiter_locked();
  static void release(std::optional<Wakeup> waiter);
  // Holds `self` (this session) while it runs.
  net::awaitable<void> heartbeat(std::shared_ptr<Session> self);

  Engine& engine_;
  const std::string sid_;
  const Options& options_;
  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;        // strand only
  net::steady_timer connect_timer_;  // strand only
  bool awaiting_pong_phase_ = false;  // strand only

  mutable std::mutex mutex_;
  std::deque<OutgoingPacket> queue_;
  Transport transport_;
  std::optional<Waiter> waiting_;
  std::optional<Wakeup> waiter_;
  bool polling_ = false;   // a GET is being answered
  bool upgrading_ = false;
  bool probed_ = false;
  bool pong_due_ = false;
  bool joined_ = false;
  bool closed_ = false;
  bool closed_by_client_ = false;
  bool dropping_ = false;  // queue limit reached, close on its way
  std::function<void()> on_transport_close_;
};

}  // namespace tavrin::socketio

#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "api/socketio/frame_writer.h"
#include "api/socketio/server.h"
#include "api/socketio/socket_sender.h"
#include "core/util/net.h"

namespace tavrin::api::socketio {

class Engine;
class Fanout;

// One Engine.IO session: its outgoing queue, which of the two transports
// carries it, its heartbeat and its end.
//
// Thread safety: every member may be called from any thread. Packets are
// queued by emitting threads and by the I/O threads. A polling GET drains
// the queue on its own thread; over WebSocket, whichever thread a Fanout
// picks writes, through the session's own handle of the socket, one write
// at a time, and the session's FrameWriter keeps every frame whole.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Transport { polling, websocket };
  // Who waits for the session: a polling GET for something to send, the
  // WebSocket's writer for a write that the socket cut short.
  enum class Waiter { poll, socket };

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
  // The same, but what this makes ready is handed on by `fanout` rather
  // than at once: one caller queueing on many sessions then delivers to
  // them all together.
  bool send(OutgoingPacket packet, Fanout& fanout);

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

  // The WebSocket carries the session from now on, written through
  // `sender`; `executor` is its connection's I/O thread. Writes what is
  // queued.
  void attach(SocketSender sender, net::any_io_executor executor);
  // Writes what is queued, as far as the socket takes it at once. When it
  // takes less, the rest waits for the writer (wait_ready(Waiter::socket)
  // returns), which calls this again once the socket has room. Packets
  // stay queued until written, so a client that stops reading still counts
  // against the queue limit.
  void flush();
  // Answers the client's ping, after the frame being written.
  void pong(std::string_view payload);
  // Once the session has ended: its last frames, the Engine.IO close
  // packet when `engineio_close`, then a close frame with `code`, written
  // as flush() writes.
  void end_stream(std::uint16_t code, bool engineio_close);
  // Nothing more goes out: the close frame is written, a write failed, or
  // the session has no socket.
  bool stream_ended() const;
  bool write_failed() const;
  // Closes the session's handle of the socket; nothing is written after.
  void detach();
  // Called (on any thread) when the session ends while a WebSocket carries
  // it, so that a writer waiting for room goes on to its goodbye.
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

  // Completes when `who` has something to do: the session ended, packets
  // to send or a noop to answer (a poll), a write cut short (the socket's
  // writer). One waiter at a time.
  net::awaitable<void> wait_ready(Waiter who);

 private:
  friend class Fanout;
  struct Wakeup {
    net::any_completion_handler<void()> handler;
    net::any_io_executor executor;  // tracks work until the handler runs
  };

  bool ready_locked(Waiter who) const;
  std::optional<Wakeup> take_waiter_locked();
  static void release(std::optional<Wakeup> waiter);
  void close_later(std::string reason);
  // One write of what the writer has and the oldest queued frames, under
  // write_mutex_. False when nothing more is to be written now (all is
  // written, the socket is full or a write failed); `ec` says whether the
  // write failed.
  bool write_some(boost::system::error_code& ec);
  // write_some() until it is done, under write_mutex_; a failed write ends
  // the session.
  void write_locked();
  // Holds `self` (this session) while it runs.
  net::awaitable<void> heartbeat(std::shared_ptr<Session> self);

  Engine& engine_;
  const std::string sid_;
  const Options& options_;
  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;        // strand only
  net::steady_timer connect_timer_;  // strand only
  bool awaiting_pong_phase_ = false;  // strand only

  // Taken before mutex_ when both are held. Held across one non-blocking
  // write, so that the writes of one session never overlap, and by close(),
  // which discards the queued frames that a write points at.
  mutable std::mutex write_mutex_;
  SocketSender sender_;  // write_mutex_
  FrameWriter writer_;   // write_mutex_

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
  // The WebSocket's I/O thread; set once, when it is attached.
  std::optional<net::any_io_executor> write_executor_;
  bool write_due_ = false;  // a Fanout holds this session for a flush
  bool stalled_ = false;    // a write was cut short: the writer waits for room
  bool write_failed_ = false;
  std::function<void()> on_transport_close_;
};

// What a round of sends made ready, handed on together by deliver(): parked
// polls are released, and WebSocket sessions written. The first few are
// written on the sending thread itself: a write that the socket takes at
// once costs a few microseconds and never waits, while waking an I/O thread
// for it costs more than that in latency. The rest go to their I/O threads,
// one hand-over per thread, which then write in parallel; so the sending
// thread's share stays bounded however many clients listen.
class Fanout {
 public:
  // Sessions written on the sending thread per round.
  static constexpr std::size_t WRITTEN_IN_PLACE = 16;

  Fanout() = default;
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Hands on everything gathered; the fanout is empty afterwards.
  void deliver();

 private:
  friend class Session;
  std::vector<Session::Wakeup> released_;
  std::vector<std::shared_ptr<Session>> writes_;
};

}  // namespace tavrin::api::socketio

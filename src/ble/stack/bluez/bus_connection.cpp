#include "ble/stack/bluez/bus_connection.h"

#include <poll.h>

#include <boost/system/system_error.hpp>

#include "ble/stack/bluez/names.h"

namespace tavrin::ble::stack::bluez {

// The bus holds this through pending_ and this holds the bus: a deliberate cycle that
// finish_call() breaks by removing the entry.
struct BusConnection::PendingCall {
  // Asio 1.26's any_completion_handler cannot be move-assigned (it recurses),
  // only move-constructed.
  PendingCall(std::shared_ptr<BusConnection> bus, std::unique_ptr<sdbus::IProxy> proxy, Completion completion)
      : bus(std::move(bus)), proxy(std::move(proxy)), completion(std::move(completion)) {}

  std::shared_ptr<BusConnection> bus;    // kept until the outcome is delivered
  std::unique_ptr<sdbus::IProxy> proxy;  // owns the call on the sdbus side
  sdbus::PendingAsyncCall handle;
  Completion completion;
};

BusConnection::Match::~Match() {
  if (!bus_) return;
  slot_.reset();
  // Unsubscribing queues a message to the bus daemon.
  bus_->wake();
}

std::shared_ptr<BusConnection> BusConnection::open_system(net::any_io_executor loop) {
  auto bus = std::make_shared<BusConnection>(loop, sdbus::createSystemBusConnection(), Private{});
  // The first round arms the waits. It cannot run in the constructor, where weak_from_this() is
  // still empty and the wait handlers would find no bus.
  bus->process();
  return bus;
}

BusConnection::BusConnection(net::any_io_executor loop, std::unique_ptr<sdbus::IConnection> connection, Private)
    : loop_(loop),
      connection_(std::move(connection)),
      socket_(loop, connection_->getEventLoopPollData().fd),
      timer_(loop) {}

BusConnection::~BusConnection() {
  // The socket belongs to the connection, which closes it itself.
  socket_.release();
}

BusConnection::Call BusConnection::method(const std::string& destination, const std::string& path,
                                          const std::string& interface, const std::string& member) {
  auto proxy = sdbus::createProxy(*connection_, destination, path);
  auto message = proxy->createMethodCall(interface, member);
  return Call{std::move(proxy), std::move(message)};
}

net::awaitable<sdbus::MethodReply> BusConnection::call(Call call, std::chrono::milliseconds timeout) {
  // Named: the co_await rule in core/runtime/settle.h.
  auto initiation = [self = shared_from_this(), timeout](auto completion, Call call) {
    self->start_call(std::move(call), timeout, Completion(std::move(completion)));
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, sdbus::MethodReply)>(
      std::move(initiation), net::use_awaitable, std::move(call));
}

void BusConnection::start_call(Call call, std::chrono::milliseconds timeout, Completion completion) {
  const auto id = next_call_id_++;
  auto pending = std::make_shared<PendingCall>(shared_from_this(), std::move(call.proxy), std::move(completion));
  pending_.emplace(id, pending);
  std::weak_ptr<BusConnection> weak = shared_from_this();

  // The reply is moved, never copied: sdbus-c++ crashes copying the empty
  // reply that a cancelled call, or one that could not be sent, ends with.
  auto finish_later = [loop = loop_, weak, id](std::exception_ptr error, sdbus::MethodReply reply) {
    net::post(loop, [weak, id, error, reply = std::move(reply)]() mutable {
      if (auto bus = weak.lock()) bus->finish_call(id, error, std::move(reply));
    });
  };
  if (lost_) {
    finish_later(std::make_exception_ptr(sdbus::Error(names::ERROR_DISCONNECTED, "The system bus connection was lost")),
                 {});
    return;
  }
  try {
    // The reply arrives inside the processing of the connection; the caller
    // resumes later, from the loop, in the order replies and signals came.
    pending->handle = pending->proxy->callMethod(
        call.message,
        [finish_later](sdbus::MethodReply& reply, const sdbus::Error* error) {
          finish_later(error ? std::make_exception_ptr(*error) : nullptr, reply);
        },
        std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  } catch (const sdbus::Error& e) {
    finish_later(std::make_exception_ptr(e), {});
    return;
  }
  auto slot = net::get_associated_cancellation_slot(pending->completion);
  if (slot.is_connected()) {
    slot.assign([weak, id, finish_later](net::cancellation_type) {
      auto bus = weak.lock();
      if (!bus) return;
      if (auto it = bus->pending_.find(id); it != bus->pending_.end()) it->second->handle.cancel();
      finish_later(std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted)), {});
    });
  }
  wake();
}

void BusConnection::finish_call(std::uint64_t id, std::exception_ptr error, sdbus::MethodReply reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // already finished (a reply racing a cancellation)
  auto pending = std::move(it->second);
  pending_.erase(it);
  // The completion may start new calls at once, so everything belonging to this one is put away
  // first: the entry is out of the map, the cancellation slot is cleared and the proxy is
  // released.
  auto completion = std::move(pending->completion);
  net::get_associated_cancellation_slot(completion).clear();
  pending.reset();
  std::move(completion)(error, std::move(reply));
}

BusConnection::Match BusConnection::add_match(const std::string& rule, SignalHandler handler) {
  // sdbus registers the rule with the bus daemon before it returns; that
  // exchange may leave other messages read and waiting.
  auto slot = connection_->addMatch(rule, std::move(handler));
  wake();
  return Match(shared_from_this(), std::move(slot));
}

// Several requests in a row share one posted round: five calls started together lead to a single
// process(). Posting also keeps a signal handler from re-entering process().
void BusConnection::wake() {
  if (wake_queued_ || lost_) return;
  wake_queued_ = true;
  net::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before processing, so that a wake() from inside this round queues another.
      self->wake_queued_ = false;
      self->process();
    }
  });
}

void BusConnection::process() {
  if (lost_) return;
  try {
    // Drains everything first: messages already read from the socket would not make it readable
    // again. The poll data is asked for afterwards, as it depends on what is left.
    while (connection_->processPendingRequest()) {
    }
    wait_for_events(connection_->getEventLoopPollData());
  } catch (const sdbus::Error& e) {
    fail(e.getMessage());
  }
}

void BusConnection::wait_for_events(const sdbus::IConnection::PollData& poll) {
  // Only the newest set of waits counts; the ones it replaces end aborted.
  const auto generation = ++wait_generation_;
  socket_.cancel();
  timer_.cancel();
  auto on_ready = [weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec == net::error::operation_aborted || generation != self->wait_generation_) return;
    self->process();
  };
  if (poll.events & POLLIN) socket_.async_wait(net::posix::descriptor_base::wait_read, on_ready);
  if (poll.events & POLLOUT) socket_.async_wait(net::posix::descriptor_base::wait_write, on_ready);
  // UINT64_MAX means no timeout. Any other value is a point on the monotonic clock, not a span,
  // hence expires_at: 2500000 is 2.5 s after the clock's epoch.
  if (poll.timeout_usec != UINT64_MAX) {
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(poll.timeout_usec)));
    timer_.async_wait(on_ready);
  }
}

void BusConnection::fail(const std::string& reason) {
  if (lost_) return;
  // Set first, so that wake() and process() do nothing more and new calls fail. The generation
  // step disarms wait handlers already queued.
  lost_ = true;
  ++wait_generation_;
  socket_.cancel();
  timer_.cancel();
  // Nothing will answer the calls still waiting: end them now.
  auto error = std::make_exception_ptr(sdbus::Error(names::ERROR_DISCONNECTED, "The system bus connection was lost: " + reason));
  // The entries are removed by the posted finish_call(), not here, so the map does not change
  // during the loop.
  for (const auto& [id, pending] : pending_) {
    net::post(loop_, [weak = weak_from_this(), id = id, error] {
      if (auto bus = weak.lock()) bus->finish_call(id, error, {});
    });
  }
  // Posted after the calls' errors. The handler is copied, so it runs even if the bus is gone by
  // then.
  if (on_lost_) net::post(loop_, [handler = on_lost_, reason] { handler(reason); });
}

}  // namespace tavrin::ble::stack::bluez

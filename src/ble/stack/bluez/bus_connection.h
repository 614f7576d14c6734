#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "core/util/net.h"

namespace tavrin::ble::stack::bluez {

// One connection to the system bus, driven by the loop: the loop waits on the
// connection's socket and on its next timeout, so every reply and signal is
// handled on the loop thread and the connection needs no thread of its own.
class BusConnection : public std::enable_shared_from_this<BusConnection> {
  struct Private {};

 public:
  // A method call being built: append its arguments to `message`, then hand
  // it to call().
  struct Call {
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::MethodCall message;
  };

  // Runs inside the processing of the connection, where it may only read the
  // message: whatever it does with it must be posted to the loop.
  using SignalHandler = std::function<void(sdbus::Message& signal)>;

  // Keeps a subscription to signals; dropping it unsubscribes.
  class Match {
   public:
    Match(std::shared_ptr<BusConnection> bus, sdbus::Slot slot) : bus_(std::move(bus)), slot_(std::move(slot)) {}
    Match(Match&&) = default;
    Match& operator=(Match&&) = default;
    ~Match();

   private:
    std::shared_ptr<BusConnection> bus_;  // the slot must not outlive the connection
    sdbus::Slot slot_;
  };

  // Connects to the system bus, at DBUS_SYSTEM_BUS_ADDRESS when that is set.
  // Throws sdbus::Error when the bus cannot be reached.
  static std::shared_ptr<BusConnection> open_system(net::any_io_executor loop);

  BusConnection(net::any_io_executor loop, std::unique_ptr<sdbus::IConnection> connection, Private);
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();

  Call method(const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& member);

  // Sends `call` and returns its reply. Throws sdbus::Error with the peer's
  // error name and message (also for a reply that does not come within
  // `timeout`, or a connection that breaks meanwhile), and operation_aborted
  // when the awaiting task is cancelled: the reply is then ignored.
  net::awaitable<sdbus::MethodReply> call(Call call, std::chrono::milliseconds timeout);

  // Subscribes to the signals that match `rule` (D-Bus match rule syntax).
  Match add_match(const std::string& rule, SignalHandler handler);

  // `handler` is called once, on the loop, when the connection breaks.
  void on_lost(std::function<void(const std::string& reason)> handler) { on_lost_ = std::move(handler); }
  bool lost() const noexcept { return lost_; }

 private:
  struct PendingCall;
  using Completion = net::any_completion_handler<void(std::exception_ptr, sdbus::MethodReply)>;

  void start_call(Call call, std::chrono::milliseconds timeout, Completion completion);
  void finish_call(std::uint64_t id, std::exception_ptr error, sdbus::MethodReply reply);

  // Processing: handle everything that is ready, then wait for more.
  void wake();
  void process();
  void wait_for_events(const sdbus::IConnection::PollData& poll);
  void fail(const std::string& reason);

  net::any_io_executor loop_;
  std::unique_ptr<sdbus::IConnection> connection_;
  net::posix::stream_descriptor socket_;
  net::steady_timer timer_;
  std::uint64_t wait_generation_ = 0;
  bool wake_queued_ = false;
  bool lost_ = false;
  std::function<void(const std::string&)> on_lost_;
  std::uint64_t next_call_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending_;
};

}  // namespace tavrin::ble::stack::bluez

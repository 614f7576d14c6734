#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ble/stack/bluez/bus_connection.h"
#include "ble/stack/bluez/names.h"
#include "ble/stack/bluez/object_tree.h"
#include "ble/stack/central.h"
#include "core/runtime/async_lock.h"

namespace tavrin::ble::stack::bluez {

// Something BlueZ did, told to listeners after the session's copy of its
// objects took it in.
struct Change {
  enum class Kind { added, changed, removed, ended };
  Kind kind;
  std::string path;                     // empty when the session ended
  std::vector<std::string> interfaces;  // added or removed ones; the changed one
  std::vector<std::string> properties;  // changed: the names of the changed properties
  std::span<const std::uint8_t> value;  // changed: a characteristic's new Value

  bool has_interface(const char* interface) const;
  bool has_property(const char* property) const;
};

// BlueZ as seen through one bus connection: the objects it exports, kept
// current from its signals, the listeners to their changes, and the one
// discovery that BlueZ allows each connection per adapter.
//
// A session ends for good when bluetoothd stops or restarts (the owner of
// org.bluez changes) or the bus connection breaks: every path, discovery and
// notification subscription of that bluetoothd is gone with it, so listeners
// hear Kind::ended and the program opens a new session for its next
// operation.
class Session : public std::enable_shared_from_this<Session> {
  struct Private {};

 public:
  using Listener = std::function<void(const Change&)>;

  // Stops the listener it stands for when dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<Session> session_;
    std::uint64_t id_ = 0;
  };

  // Connects to the system bus and loads BlueZ's objects. Fails with the
  // rider's text when the bus or bluetoothd cannot be reached.
  static net::awaitable<std::shared_ptr<Session>> open(net::any_io_executor loop);

  Session(net::any_io_executor loop, std::shared_ptr<BusConnection> bus, Private);

  bool alive() const noexcept { return alive_; }
  net::any_io_executor executor() const { return loop_; }
  const ObjectTree& objects() const noexcept { return tree_; }

  Subscription listen(Listener listener);

  // The adapter to use: the first one that is powered. Fails with the
  // rider's text when there is none, or none is powered.
  std::string usable_adapter() const;
  // Whether an adapter is there to use, in the same terms: on, off (with
  // the text usable_adapter fails with), or error without an adapter.
  RadioStatus radio_status() const;
  // The object BlueZ holds for the device of `address` (in any case) under
  // `adapter`.
  std::optional<std::string> find_device(const std::string& adapter, const std::string& address) const;

  // One user's share of the discovery on an adapter, which runs from the
  // first begin to the last end.
  class Discovery {
   public:
    Discovery(std::shared_ptr<Session> session, std::string adapter)
        : session_(std::move(session)), adapter_(std::move(adapter)) {}
    Discovery(Discovery&& other) noexcept = default;
    Discovery& operator=(Discovery&&) = delete;
    // Ends in the background when end() did not run (a cancelled user).
    ~Discovery();
    // Ends this share; the last one stops BlueZ's discovery first.
    net::awaitable<void> end();

   private:
    std::shared_ptr<Session> session_;
    std::string adapter_;
  };

  // Starts (or joins) discovery with an LE filter that reports every
  // advertisement. Fails with the rider's text; an adapter that is off says
  // so.
  net::awaitable<Discovery> begin_discovery(std::string adapter);

  // Reloads from BlueZ the objects at and under `root`.
  net::awaitable<void> reload(std::string root);

  // Calls `member` of `interface` on the BlueZ object `path`. Throws
  // sdbus::Error with BlueZ's error.
  template <typename... Args>
  net::awaitable<sdbus::MethodReply> call(const std::string& path, const char* interface, const char* member,
                                          std::chrono::milliseconds timeout, const Args&... args) {
    auto call = bus_->method(names::BLUEZ, path, interface, member);
    ((void)(call.message << args), ...);
    return bus_->call(std::move(call), timeout);
  }

  // Runs `op` in the background, for clean-up nobody waits for; a failure is
  // only logged.
  void spawn_cleanup(std::string what, std::function<net::awaitable<void>()> op);

 private:
  // The first powered adapter, else the first one (off); none without one.
  struct AdapterChoice {
    std::string path;
    bool powered;
    bool blocked;
  };
  std::optional<AdapterChoice> choose_adapter() const;

  net::awaitable<ManagedObjects> fetch_objects();
  void watch_owner();
  void watch_objects();
  bool from_bluez(const std::string& sender) const { return alive_ && sender == owner_; }

  void on_owner_changed(const std::string& old_owner, const std::string& new_owner);
  void on_added(const std::string& path, const Interfaces& interfaces);
  void on_removed(const std::string& path, const std::vector<std::string>& interfaces);
  void on_properties(const std::string& path, const std::string& interface, const Properties& changed,
                     const std::vector<std::string>& invalidated);
  void end(const std::string& reason);
  void notify(const Change& change);
  // True when the caller was the last user of the adapter's discovery.
  bool release_discovery(const std::string& adapter);
  net::awaitable<void> stop_unused_discovery(std::string adapter);
  void stop_unused_discovery_later(const std::string& adapter);

  net::any_io_executor loop_;
  std::shared_ptr<BusConnection> bus_;
  std::vector<BusConnection::Match> matches_;
  std::string owner_;  // bluetoothd's unique bus name
  bool alive_ = true;
  ObjectTree tree_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  runtime::AsyncLock discovery_lock_;
  std::map<std::string, int> discovery_users_;
  std::set<std::string> discovering_;
};

}  // namespace tavrin::ble::stack::bluez

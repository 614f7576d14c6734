/*
 * Keeps a local copy of BlueZ's objects current over one system bus connection, and shares one
 * discovery per adapter among its users. open() sets up the watches and loads the objects;
 * afterwards a signal is unpacked in the bus handler, posted to the loop, taken into the tree and
 * then passed to the listeners. A change of bluetoothd's owner or a lost connection leads to
 * end(), after which signals still waiting on the loop are dropped. Discovery users are counted
 * per adapter, and an async lock keeps starts and stops from overlapping.
 */
#include "ble/stack/bluez/session.h"

#include <algorithm>

#include "ble/stack/bluez/errors.h"
#include "core/logging_setup.h"
#include "core/runtime/task.h"
#include "core/util/text.h"

namespace tavrin::ble::stack::bluez {
namespace {

using namespace std::chrono_literals;

constexpr auto BUS_CALL_TIMEOUT = 5s;
// Longer than an ordinary call gets, because the one reply carries the whole set of objects.
constexpr auto LOAD_TIMEOUT = 10s;

// Signal handlers run inside the processing of the connection, where a
// malformed signal must not end anything.
template <typename Fn>
void guarded(const char* what, Fn&& fn) {
  // sdbus::Error derives from std::exception, so a signal with unexpected argument types ends
  // here, before its handler has posted anything to the loop.
  try {
    fn();
  } catch (const std::exception& e) {
    logging::channel(names::LOG_CHANNEL)->debug("Ignoring an unreadable {} signal: {}", what, e.what());
  }
}

}  // namespace

bool Change::has_interface(const char* interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

bool Change::has_property(const char* property) const {
  return std::find(properties.begin(), properties.end(), property) != properties.end();
}

// Listener ids start at 1, so the 0 left in the moved-from object matches no listener.
Session::Subscription::Subscription(Subscription&& other) noexcept
    : session_(std::move(other.session_)), id_(std::exchange(other.id_, 0)) {}

Session::Subscription& Session::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The listener held so far is unsubscribed before the new one is taken over; without the self
    // check this would drop the very listener being assigned.
    reset();
    session_ = std::move(other.session_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Session::Subscription::reset() {
  // When the session is already gone there is nothing to erase. A second reset() finds an empty
  // session_ and does nothing.
  if (auto session = session_.lock()) session->listeners_.erase(id_);
  session_.reset();
  id_ = 0;
}

// Sets up no watches: weak_from_this() is still empty during construction, so open() does that
// once make_shared has returned.
Session::Session(net::any_io_executor loop, std::shared_ptr<BusConnection> bus, Private)
    : loop_(std::move(loop)), bus_(std::move(bus)) {}

net::awaitable<std::shared_ptr<Session>> Session::open(net::any_io_executor loop) {
  std::shared_ptr<BusConnection> bus;
  try {
    bus = BusConnection::open_system(loop);
  } catch (const sdbus::Error& e) {
    throw bus_unreachable(e);
  }
  auto session = std::make_shared<Session>(loop, bus, Private{});
  // The session owns the bus, so a strong pointer in this handler would make the two keep each
  // other alive.
  bus->on_lost([weak = std::weak_ptr(session)](const std::string& reason) {
    if (auto self = weak.lock()) self->end("the system bus connection was lost (" + reason + ")");
  });

  // Owner changes are watched before the owner is asked for, so that a
  // restart in between is not missed.
  try {
    session->watch_owner();
    auto call = bus->method(names::DBUS, names::DBUS_PATH, names::DBUS, "GetNameOwner");
    call.message << std::string(names::BLUEZ);
    auto reply = co_await bus->call(std::move(call), BUS_CALL_TIMEOUT);
    reply >> session->owner_;
  } catch (const sdbus::Error& e) {
    // Both errors mean that nobody holds the name org.bluez while the bus itself answered; other
    // errors count as trouble with the bus.
    if (is_error(e, names::ERROR_NAME_HAS_NO_OWNER) || is_error(e, names::ERROR_SERVICE_UNKNOWN)) {
      throw service_missing(e);
    }
    throw bus_unreachable(e);
  }
  // Subscribed before loading, so that no change falls in between.
  try {
    session->watch_objects();
    const auto objects = co_await session->fetch_objects();
    session->tree_.reset(objects);
  } catch (const sdbus::Error& e) {
    if (is_error(e, names::ERROR_SERVICE_UNKNOWN) || is_error(e, names::ERROR_NAME_HAS_NO_OWNER)) {
      throw service_missing(e);
    }
    throw failure("Cannot read the Bluetooth devices from bluetoothd", e);
  }
  logging::channel(names::LOG_CHANNEL)
      ->info("Connected to bluetoothd ({}) with {} objects", session->owner_, session->tree_.objects().size());
  co_return session;
}

void Session::watch_owner() {
  matches_.push_back(bus_->add_match(
      names::BLUEZ_OWNER_CHANGED_MATCH,
      [weak = weak_from_this(), loop = loop_](sdbus::Message& message) {
        guarded("NameOwnerChanged", [&] {
          // The bus daemon signs its signals with its well-known name, not a unique one, so the
          // text can be compared directly.
          if (message.getSender() != names::DBUS) return;
          std::string name, old_owner, new_owner;
          message >> name >> old_owner >> new_owner;
          if (name != names::BLUEZ) return;
          // Session state is touched on the loop, not in the bus handler. This also means that
          // end() can clear matches_ without destroying the handler that reported the owner
          // change.
          net::post(loop, [weak, old_owner, new_owner] {
            if (auto self = weak.lock()) self->on_owner_changed(old_owner, new_owner);
          });
        });
      }));
}

void Session::watch_objects() {
  matches_.push_back(bus_->add_match(
      "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager'",
      [weak = weak_from_this(), loop = loop_](sdbus::Message& message) {
        guarded("object manager", [&] {
          // The match rule names org.bluez, but a message carries its sender's unique name, such
          // as :1.42. That is why from_bluez() compares with owner_.
          const auto sender = message.getSender();
          const auto member = message.getMemberName();
          sdbus::ObjectPath path;
          message >> path;
          if (member == "InterfacesAdded") {
            std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
            message >> interfaces;
            // Everything is decoded and copied before the post, because the message belongs to the
            // bus handler and the posted work runs later.
            net::post(loop, [weak, sender, path = std::string(path), interfaces = decode(interfaces)] {
              if (auto self = weak.lock(); self && self->from_bluez(sender)) self->on_added(path, interfaces);
            });
          } else if (member == "InterfacesRemoved") {
            std::vector<std::string> interfaces;
            message >> interfaces;
            net::post(loop, [weak, sender, path = std::string(path), interfaces] {
              if (auto self = weak.lock(); self && self->from_bluez(sender)) self->on_removed(path, interfaces);
            });
          }
        });
      }));
  // path_namespace takes in /org/bluez and all paths below it, so one match serves adapters,
  // devices and characteristics.
  matches_.push_back(bus_->add_match(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged',path_namespace='/org/bluez'",
      [weak = weak_from_this(), loop = loop_](sdbus::Message& message) {
        guarded("PropertiesChanged", [&] {
          std::string interface;
          std::map<std::string, sdbus::Variant> changed;
          std::vector<std::string> invalidated;
          message >> interface >> changed >> invalidated;
          net::post(loop, [weak, sender = message.getSender(), path = message.getPath(), interface,
                           changed = decode(changed), invalidated] {
            if (auto self = weak.lock(); self && self->from_bluez(sender)) {
              self->on_properties(path, interface, changed, invalidated);
            }
          });
        });
      }));
}

net::awaitable<ManagedObjects> Session::fetch_objects() {
  // Errors pass through as sdbus::Error: open() puts them into words, reload() leaves them to its
  // caller.
  auto reply = co_await call(names::BLUEZ_ROOT, names::OBJECT_MANAGER, "GetManagedObjects", LOAD_TIMEOUT);
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
  reply >> objects;
  co_return decode(objects);
}

// GetManagedObjects cannot be limited to a path, so everything is fetched and just the part at
// `root` is replaced. Listeners are not told. `root` is a copy because it is used after the wait.
net::awaitable<void> Session::reload(std::string root) {
  const auto objects = co_await fetch_objects();
  tree_.replace_subtree(root, objects);
}

Session::Subscription Session::listen(Listener listener) {
  // Ids count up and are not reused, so an old Subscription cannot remove a later listener.
  const auto id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return Subscription(weak_from_this(), id);
}

void Session::notify(const Change& change) {
  // Listeners may come and go while this runs, so it walks a list of ids instead of the map. With
  // listeners 1, 2 and 3, if 1 drops 3 and adds 4, then 2 is called, 3 is skipped and 4 first
  // hears the next change.
  std::vector<std::uint64_t> ids;
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  for (auto id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;  // left during this round
    // A copy: the listener may unsubscribe itself.
    auto listener = it->second;
    // A handler that throws must not keep the remaining listeners from hearing the change.
    try {
      listener(change);
    } catch (const std::exception& e) {
      logging::channel(names::LOG_CHANNEL)->error("A Bluetooth event handler failed: {}", e.what());
    }
  }
}

void Session::on_owner_changed(const std::string& old_owner, const std::string& new_owner) {
  // With owner_ ":1.42", a change from ":1.42" to "" is a stop and one to ":1.57" a restart; a
  // change from "" to ":1.57" is ignored. An empty owner_ means open() has not got its answer yet.
  if (owner_.empty() || old_owner != owner_) return;
  end(new_owner.empty() ? "bluetoothd stopped" : "bluetoothd restarted");
}

void Session::on_added(const std::string& path, const Interfaces& interfaces) {
  tree_.add(path, interfaces);
  Change change{Change::Kind::added, path, {}, {}, {}};
  for (const auto& entry : interfaces) change.interfaces.push_back(entry.first);
  notify(change);
}

void Session::on_removed(const std::string& path, const std::vector<std::string>& interfaces) {
  tree_.remove(path, interfaces);
  notify(Change{Change::Kind::removed, path, interfaces, {}, {}});
}

void Session::on_properties(const std::string& path, const std::string& interface, const Properties& changed,
                            const std::vector<std::string>& invalidated) {
  tree_.change(path, interface, changed, invalidated);
  // Invalidated names go in first and those with new values follow, so has_property() being true
  // does not promise that a new value came along.
  Change change{Change::Kind::changed, path, {interface}, invalidated, {}};
  for (const auto& [key, value] : changed) {
    change.properties.push_back(key);
    if (key == "Value") {
      // The span points into `changed` and holds only while notify() runs; a listener that keeps
      // the bytes must copy them. An empty new value looks the same as none, and
      // has_property("Value") tells them apart.
      if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) change.value = *bytes;
    }
  }
  notify(change);
}

void Session::end(const std::string& reason) {
  if (!alive_) return;
  // Cleared before anything else, so that a second cause changes nothing, from_bluez() refuses
  // signals already posted, and listeners find alive() false when they hear of the end.
  alive_ = false;
  logging::channel(names::LOG_CHANNEL)->warn("Lost bluetoothd: {}; every Bluetooth link is dropped", reason);
  matches_.clear();
  notify(Change{Change::Kind::ended, {}, {}, {}, {}});
}

std::optional<Session::AdapterChoice> Session::choose_adapter() const {
  std::optional<AdapterChoice> first;
  for (const auto& [path, object] : tree_.objects()) {
    if (!object.adapter) continue;
    // A powered adapter wins at once, even after others that are off: with the first off and the
    // second on, the second is chosen; with both off, the first.
    if (object.adapter->powered) return AdapterChoice{path, true, false};
    if (!first) first = AdapterChoice{path, false, object.adapter->power_state == "off-blocked"};
  }
  return first;
}

std::string Session::usable_adapter() const {
  const auto choice = choose_adapter();
  if (!choice) throw adapter_missing();
  if (!choice->powered) throw adapter_off(choice->path, choice->blocked);
  return choice->path;
}

RadioStatus Session::radio_status() const {
  const auto choice = choose_adapter();
  // The exceptions are built just for their text and not thrown, which keeps the wording the same
  // as in usable_adapter().
  if (!choice) return {RadioState::error, adapter_missing().what()};
  if (!choice->powered) return {RadioState::off, adapter_off(choice->path, choice->blocked).what()};
  return {};
}

std::optional<std::string> Session::find_device(const std::string& adapter, const std::string& address) const {
  for (const auto& [path, object] : tree_.objects()) {
    // The same device can have an object under several adapters, so the address alone does not
    // settle it.
    if (object.device && is_under(path, adapter) && iequals(object.device->address, address)) return path;
  }
  return std::nullopt;
}

Session::Discovery::~Discovery() {
  // A destructor cannot await, so the stop runs in the background. session_ is null after a move
  // or after end(), which keeps a share from being given back twice.
  if (session_ && session_->release_discovery(adapter_)) session_->stop_unused_discovery_later(adapter_);
}

net::awaitable<void> Session::Discovery::end() {
  // Taken out before the first wait, so the destructor does not release this share again if the
  // wait is cancelled.
  auto session = std::exchange(session_, nullptr);
  if (session && session->release_discovery(adapter_)) co_await session->stop_unused_discovery(adapter_);
}

net::awaitable<Session::Discovery> Session::begin_discovery(std::string adapter) {
  // Held until the start is settled: a second user waits here, then finds the adapter in
  // discovering_ and joins.
  auto guard = co_await discovery_lock_.acquire();
  // Counted before the check below, so a stop queued behind this lock sees a user and leaves the
  // discovery running.
  ++discovery_users_[adapter];
  if (discovering_.contains(adapter)) co_return Discovery(shared_from_this(), adapter);
  // DuplicateData keeps the reports coming, so names and services that an
  // advertiser sends in later packets fill in.
  const std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
  std::optional<sdbus::Error> refused;
  try {
    co_await call(adapter, names::ADAPTER, "SetDiscoveryFilter", BUS_CALL_TIMEOUT, filter);
    try {
      // Passed as a function because an awaitable can be awaited once, and each try needs a new
      // one.
      co_await retry_in_progress([&] { return call(adapter, names::ADAPTER, "StartDiscovery", BUS_CALL_TIMEOUT); });
    } catch (const sdbus::Error& e) {
      // Still "in progress": BlueZ holds a discovery of this connection.
      if (!is_error(e, names::ERROR_IN_PROGRESS)) throw;
    }
  } catch (const sdbus::Error& e) {
    refused = e;
  } catch (...) {
    // Cancelled: the start may still go through, so stop it when unused.
    if (release_discovery(adapter)) stop_unused_discovery_later(adapter);
    throw;
  }
  if (refused) {
    // Gives back the share counted above. The adapter is not in discovering_, so the next user
    // tries a start of its own.
    release_discovery(adapter);
    if (is_error(*refused, names::ERROR_NOT_READY)) throw adapter_off(adapter, false, &*refused);
    throw failure("Could not start Bluetooth discovery", *refused);
  }
  discovering_.insert(adapter);
  co_return Discovery(shared_from_this(), adapter);
}

// Must be called once for each counted begin: 2 becomes 1 and gives false, 1 becomes 0 and gives
// true.
bool Session::release_discovery(const std::string& adapter) { return --discovery_users_[adapter] == 0; }

net::awaitable<void> Session::stop_unused_discovery(std::string adapter) {
  auto guard = co_await discovery_lock_.acquire();
  if (discovery_users_[adapter] > 0) co_return;  // a new user came meanwhile
  // Forgotten before the call, so that even after a failed stop the next user sends StartDiscovery
  // again, where "in progress" is accepted.
  discovering_.erase(adapter);
  try {
    co_await call(adapter, names::ADAPTER, "StopDiscovery", BUS_CALL_TIMEOUT);
  } catch (const sdbus::Error& e) {
    // Nothing to undo: BlueZ ends the discovery with the connection anyway.
    logging::channel(names::LOG_CHANNEL)->debug("Stopping discovery on {} failed: {}", adapter, e.what());
  }
}

void Session::stop_unused_discovery_later(const std::string& adapter) {
  spawn_cleanup("Stopping discovery", [self = shared_from_this(), adapter] { return self->stop_unused_discovery(adapter); });
}

void Session::spawn_cleanup(std::string what, std::function<net::awaitable<void>()> op) {
  // `op` moves into the task's closure because its awaitable may depend on what `op` captured:
  // stop_unused_discovery() runs on a plain `this` that the captured `self` keeps alive.
  runtime::Task::spawn(loop_, what, [what, op = std::move(op)](runtime::Task&) -> net::awaitable<void> {
    try {
      co_await op();
    } catch (const std::exception& e) {
      logging::channel(names::LOG_CHANNEL)->debug("{} failed: {}", what, e.what());
    }
  });
}

}  // namespace tavrin::ble::stack::bluez

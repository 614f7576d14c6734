/*
 * Brings up a link to one device through BlueZ and carries reads, writes and notifications over
 * it. connect() takes the central's session, subscribes to its changes, finds the device's object
 * path, and then connects, waits for the services and records them. on_change() feeds all the
 * waiting: it updates the link flags first and then wakes wait_until(), which tests its condition
 * again. Reads, writes and subscriptions need the link up, and turn a UUID into an object path
 * through the recorded characteristics. A drop reported by BlueZ reaches the owner through the
 * drop handler, while a failed connect() throws instead.
 */
#include "ble/stack/bluez/bluez_client.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble/stack/bluez/bluez_central.h"
#include "ble/stack/bluez/errors.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/uuid.h"
#include "core/logging_setup.h"

namespace tavrin::ble::stack::bluez {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using Options = std::map<std::string, sdbus::Variant>;

constexpr auto GATT_TIMEOUT = 20s;
constexpr auto DISCONNECT_TIMEOUT = 10s;
// After an aborted connect: how long BlueZ may take to report the link it
// was still making, and how long that link may take to go.
constexpr auto ABORT_REPORT_WINDOW = 500ms;
constexpr auto ABORT_LINGER = 5s;

// The services a cycling device is used through. A link is up only once
// BlueZ exports every one of them that it resolved.
bool cycling_service(const std::string& uuid) {
  static const std::array<std::string, 5> uuids{ftms::SERVICE_UUID, cycling_power::SERVICE_UUID, csc::SERVICE_UUID,
                                                heart_rate::SERVICE_UUID, fec::SERVICE_UUID};
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

// Goes by the exact message text, not the error name; both texts say that the local side ended the
// attempt.
bool aborted_connect(const sdbus::Error& error) {
  return error.getMessage() == "le-connection-abort-by-local" ||
         error.getMessage() == "Software caused connection abort";
}

// The device, its adapter or bluetoothd is gone, and the link with it.
bool link_gone(const sdbus::Error& error) {
  for (const char* name : {names::ERROR_UNKNOWN_OBJECT, names::ERROR_UNKNOWN_METHOD, names::ERROR_SERVICE_UNKNOWN,
                           names::ERROR_NAME_HAS_NO_OWNER, names::ERROR_DISCONNECTED}) {
    if (is_error(error, name)) return true;
  }
  return false;
}

// Rounds towards zero, so 0.4 ms left gives 0, which bring_up() already counts as timed out.
// Negative once the deadline has passed.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

BluezClient::BluezClient(std::shared_ptr<BluezCentral> central, std::string address, double connect_timeout_s,
                         DropHandler on_drop)
    : central_(std::move(central)),
      address_(std::move(address)),
      connect_timeout_s_(connect_timeout_s),
      on_drop_(std::move(on_drop)) {}

net::awaitable<void> BluezClient::connect() {
  if (link_up_) co_return;
  // One deadline covers the search, Connect and service discovery together: with a 10 s timeout, a
  // search of 4 s leaves 6 s for the rest.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(runtime::Seconds(connect_timeout_s_));
  session_ = co_await central_->session();
  // Subscribed before the device is looked up, so that a change between the lookup and the first
  // wait is not missed.
  watch_ = session_->listen([this](const Change& change) { on_change(change); });
  const auto adapter = session_->usable_adapter();
  if (auto path = session_->find_device(adapter, address_)) {
    device_path_ = *path;
  } else {
    device_path_ = co_await locate(adapter, deadline);
  }
  co_await bring_up(deadline);
  link_up_ = true;
  logging::channel(names::LOG_CHANNEL)->info("Link to {} is up with {} services", address_, services_.size());
}

net::awaitable<std::string> BluezClient::locate(std::string adapter, Deadline deadline) {
  // BlueZ forgets devices it has not heard for a while, and all of them when
  // it restarts; a device it does not know cannot be connected, so listen for
  // this one first.
  logging::channel(names::LOG_CHANNEL)->info("{} is not known to BlueZ; looking for it", address_);
  auto discovery = co_await session_->begin_discovery(adapter);
  std::optional<std::string> path;
  // The condition also stores the path it finds, so `path` is empty afterwards exactly when the
  // wait timed out. Discovery is ended before that is tested, and so on both outcomes.
  co_await wait_until([&] { return (path = session_->find_device(adapter, address_)).has_value(); }, deadline);
  co_await discovery.end();
  if (!path) {
    throw std::runtime_error(fmt::format("Device {} was not found: it is not advertising nearby", address_));
  }
  co_return *path;
}

net::awaitable<void> BluezClient::bring_up(Deadline deadline) {
  if (remaining(deadline) <= 0ms) throw timed_out();
  // BlueZ may hold a link to the device already; starting from its present state lets on_change()
  // recognise the loss of that link too.
  saw_connected_ = device_connected();
  lost_connected_ = false;
  // Until the link is up, or BlueZ has refused it and holds none, a failure
  // or cancellation leaves a link half made, which must not linger.
  bool settled = false;
  // A destructor also runs when the coroutine is destroyed while suspended, which no catch block
  // would see. It cannot await anything, so abandon() only starts the cleanup.
  struct Settle {
    BluezClient& client;
    const bool& settled;
    ~Settle() {
      if (!settled) client.abandon();
    }
  } settle{*this, settled};

  // Kept for after the handler, because co_await is not allowed inside a catch block.
  std::optional<sdbus::Error> refused;
  try {
    co_await session_->call(device_path_, names::DEVICE, "Connect", remaining(deadline));
  } catch (const sdbus::Error& e) {
    refused = e;
  }
  if (refused) {
    // Connect was given just the remaining time, so an error at or past the deadline is reported
    // as the timeout, whatever BlueZ called it.
    if (Clock::now() >= deadline) throw timed_out();
    if (aborted_connect(*refused)) co_await settle_after_abort(deadline);
    // Read after the abort has settled: if BlueZ still shows a connection, `settled` stays false
    // and the link is closed on the way out.
    settled = !device_connected();
    throw failure(fmt::format("Could not connect to {}", address_), *refused);
  }

  // Connect answers as soon as the link is up, before the services are known.
  const bool resolved = co_await wait_until(
      [&] {
        const auto* d = device();
        return !d || lost_connected_ || (d->connected && d->services_resolved);
      },
      deadline);
  if (!resolved) throw timed_out();
  // The wait also ends when the link is lost, so success has to be told from loss here.
  // lost_connected_ stays set even if the device has connected again meanwhile.
  if (!device() || lost_connected_) {
    settled = true;
    throw dropped_while_resolving();
  }
  // BlueZ may announce the resolved services before it has told of their
  // objects; its answer to this call lists them all.
  co_await session_->reload(device_path_);
  // May throw while `settled` is still false, so a link without the needed services is closed
  // again.
  take_inventory();
  settled = true;
}

net::awaitable<void> BluezClient::settle_after_abort(Deadline deadline) {
  // BlueZ may still be finishing the link it reported aborted, and tells of
  // it only after the error: wait until that link is gone, so that the next
  // attempt does not collide with it.
  co_await wait_until([&] { return saw_connected_ || device_connected(); }, Clock::now() + ABORT_REPORT_WINDOW);
  // The later of the two limits applies: with 2 s left before the deadline this waits up to 5 s,
  // with 20 s left up to 20 s. It returns at once if no link showed up in the first wait.
  co_await wait_until([&] { return !device_connected(); }, std::max(deadline, Clock::now() + ABORT_LINGER));
}

void BluezClient::take_inventory() {
  services_.clear();
  characteristics_.clear();
  for (const auto& [path, object] : session_->objects().objects()) {
    if (!is_under(path, device_path_)) continue;
    if (object.service && std::find(services_.begin(), services_.end(), object.service->uuid) == services_.end()) {
      services_.push_back(object.service->uuid);
    }
    // When several services carry the same characteristic UUID, the first one met is kept, and
    // reads and writes go there.
    if (object.characteristic) characteristics_.try_emplace(object.characteristic->uuid, path);
  }
  const auto* resolved = device();
  if (!resolved) {
    throw dropped_while_resolving();
  }
  // If the device lists fitness machine and heart rate but only heart rate was exported, this
  // holds the fitness machine UUID and the connect fails. Absent services of other kinds are
  // ignored.
  std::vector<std::string> missing;
  for (const auto& uuid : resolved->uuids) {
    if (cycling_service(uuid) && std::find(services_.begin(), services_.end(), uuid) == services_.end()) {
      missing.push_back(uuid);
    }
  }
  if (!missing.empty()) {
    throw std::runtime_error(fmt::format("Connected to {}, but BlueZ did not make its services {} available",
                                         address_, fmt::join(missing, ", ")));
  }
  if (services_.empty()) {
    throw std::runtime_error(fmt::format("Connected to {}, but BlueZ found no GATT services on it", address_));
  }
}

// The condition is tested before the time, so one that comes true just at the deadline still
// counts. Waiters share one event; the local copy keeps it alive after on_change() has taken it
// out of changed_.
net::awaitable<bool> BluezClient::wait_until(std::function<bool()> done, Deadline deadline) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    if (!changed_) changed_ = std::make_shared<runtime::Event>();
    auto changed = changed_;
    co_await changed->wait_for(deadline - now);
  }
  co_return true;
}

// The pointer leads into the session's object list, so look the device up again after each
// co_await rather than keep it.
const DeviceState* BluezClient::device() const {
  return session_ && !device_path_.empty() ? session_->objects().device(device_path_) : nullptr;
}

bool BluezClient::device_connected() const {
  const auto* d = device();
  return d && d->connected;
}

std::runtime_error BluezClient::timed_out() const {
  return std::runtime_error(fmt::format("Connection to {} timed out after {:g}s", address_, connect_timeout_s_));
}

std::runtime_error BluezClient::dropped_while_resolving() const {
  return std::runtime_error(fmt::format("The link to {} dropped while its services were being discovered", address_));
}

void BluezClient::on_change(const Change& change) {
  if (change.kind == Change::Kind::ended) {
    lost_connected_ = true;
    link_lost("bluetoothd went away");
  } else if (!device_path_.empty()) {
    const bool device_or_adapter = change.has_interface(names::DEVICE) || change.has_interface(names::ADAPTER);
    // The removed object may sit above the device: when /org/bluez/hci0 goes, the devices below it
    // go too.
    if (change.kind == Change::Kind::removed && device_or_adapter && is_under(device_path_, change.path)) {
      lost_connected_ = true;
      link_lost("the device or its adapter went away");
    } else if (change.kind == Change::Kind::changed && change.path == device_path_ &&
               change.has_interface(names::DEVICE) && change.has_property("Connected")) {
      if (device_connected()) {
        saw_connected_ = true;
      } else {
        // A "not connected" report before any connection was seen is no loss, and must not end a
        // connect still in progress.
        lost_connected_ = saw_connected_;
        link_lost("BlueZ reports it disconnected");
      }
    } else if (link_up_ && change.kind == Change::Kind::changed &&
               change.has_interface(names::GATT_CHARACTERISTIC) && change.has_property("Value")) {
      if (auto it = notify_.find(change.path); it != notify_.end()) {
        auto handler = it->second;  // a copy: the handler may unsubscribe
        handler(change.value);
      }
    }
  }
  // Taken out before it is set, so that the next wait makes a fresh event instead of finding one
  // already set.
  if (auto changed = std::exchange(changed_, nullptr)) changed->set();
}

void BluezClient::link_lost(const char* why) {
  // Limits the drop handler to one call per link, and keeps it quiet during connect() and after
  // disconnect().
  if (!link_up_) return;
  link_up_ = false;
  notify_.clear();
  logging::channel(names::LOG_CHANNEL)->info("Link to {} dropped: {}", address_, why);
  // Posted, so that the owner's handler does not run inside the change dispatch; `self` keeps the
  // client alive until then.
  net::post(session_->executor(), [self = shared_from_this()] {
    if (self->on_drop_) self->on_drop_(*self);
  });
}

void BluezClient::abandon() {
  if (!session_ || !session_->alive() || device_path_.empty()) return;
  // The cleanup holds the session and path but not the client, which may be destroyed before it
  // runs.
  session_->spawn_cleanup(fmt::format("Closing the unfinished link to {}", address_),
                          [session = session_, path = device_path_]() -> net::awaitable<void> {
                            co_await session->call(path, names::DEVICE, "Disconnect", DISCONNECT_TIMEOUT);
                          });
}

net::awaitable<void> BluezClient::disconnect() {
  if (!link_up_) co_return;
  // Cleared before the call, so that the disconnect report it causes finds the link already down
  // and does not reach the drop handler.
  link_up_ = false;
  notify_.clear();
  auto session = session_;
  std::optional<sdbus::Error> refused;
  try {
    co_await session->call(device_path_, names::DEVICE, "Disconnect", DISCONNECT_TIMEOUT);
  } catch (const sdbus::Error& e) {
    // An error saying the link is already gone counts as success.
    if (!link_gone(e)) refused = e;
  }
  if (refused) throw failure(fmt::format("Could not disconnect from {}", address_), *refused);
}

bool BluezClient::has_characteristic(const std::string& characteristic_uuid) const {
  return characteristics_.contains(normalize_uuid(characteristic_uuid));
}

std::string BluezClient::characteristic_path(const std::string& characteristic_uuid) const {
  if (!link_up_) throw std::runtime_error(fmt::format("Not connected to {}", address_));
  auto it = characteristics_.find(normalize_uuid(characteristic_uuid));
  if (it == characteristics_.end()) {
    throw std::runtime_error(fmt::format("Characteristic {} was not found on {}", characteristic_uuid, address_));
  }
  return it->second;
}

net::awaitable<void> BluezClient::start_notify(std::string characteristic_uuid, NotifyHandler handler) {
  const auto path = characteristic_path(characteristic_uuid);
  const auto what = fmt::format("Could not subscribe to {} on {}", characteristic_uuid, address_);
  // One handler per characteristic and link: subscribing again replaces it.
  const bool subscribed = notify_.contains(path);
  // Stored before StartNotify is sent, so that values arriving ahead of its answer are delivered.
  notify_[path] = std::move(handler);
  if (subscribed) co_return;
  auto session = session_;
  std::optional<sdbus::Error> refused;
  try {
    co_await retry_in_progress(
        [&] { return session->call(path, names::GATT_CHARACTERISTIC, "StartNotify", GATT_TIMEOUT); });
  } catch (const sdbus::Error& e) {
    // Still "in progress": BlueZ is renewing this connection's subscription
    // from an earlier link, and enables it by itself.
    if (!is_error(e, names::ERROR_IN_PROGRESS)) refused = e;
  } catch (...) {
    // A leftover entry would make the next start_notify() take the characteristic for subscribed
    // and never send StartNotify.
    notify_.erase(path);
    throw;
  }
  if (refused) {
    notify_.erase(path);
    throw failure(what, *refused);
  }
}

net::awaitable<void> BluezClient::write(std::string characteristic_uuid, Bytes value, bool with_response) {
  const auto path = characteristic_path(characteristic_uuid);
  const auto what = fmt::format("Could not write to {} on {}", characteristic_uuid, address_);
  // "request" asks the device to acknowledge the write; "command" sends it without
  // acknowledgement.
  const Options options{{"type", sdbus::Variant(std::string(with_response ? "request" : "command"))}};
  auto session = session_;
  std::optional<sdbus::Error> refused;
  try {
    co_await retry_in_progress(
        [&] { return session->call(path, names::GATT_CHARACTERISTIC, "WriteValue", GATT_TIMEOUT, value, options); });
  } catch (const sdbus::Error& e) {
    refused = e;
  }
  if (refused) throw failure(what, *refused);
}

net::awaitable<Bytes> BluezClient::read(std::string characteristic_uuid) {
  const auto path = characteristic_path(characteristic_uuid);
  const auto what = fmt::format("Could not read {} on {}", characteristic_uuid, address_);
  auto session = session_;
  std::optional<sdbus::Error> refused;
  Bytes value;
  try {
    auto reply = co_await retry_in_progress(
        [&] { return session->call(path, names::GATT_CHARACTERISTIC, "ReadValue", GATT_TIMEOUT, Options{}); });
    // Unpacked inside the try, so a reply of an unexpected type is reported as a failed read as
    // well.
    reply >> value;
  } catch (const sdbus::Error& e) {
    refused = e;
  }
  if (refused) throw failure(what, *refused);
  co_return value;
}

}  // namespace tavrin::ble::stack::bluez

#include "ble/stack/bluez/radio_watch.h"

#include <chrono>
#include <optional>

#include "ble/stack/bluez/bluez_central.h"
#include "ble/stack/bluez/bus_connection.h"
#include "ble/stack/bluez/names.h"
#include "ble/stack/bluez/session.h"
#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/event.h"

namespace tavrin::ble::stack::bluez {
namespace {

using namespace std::chrono_literals;

constexpr auto OWNER_CALL_TIMEOUT = 5s;
// How long to wait before looking again while the system bus cannot be
// reached, and at most for bluetoothd to come back, in case its signal was
// missed.
constexpr runtime::Seconds LOOK_AGAIN{5.0};

// Tells each status that differs from the one before; the first is the
// status when the watch began, which is only noted.
class Reporter {
 public:
  explicit Reporter(RadioStatusHandler handler) : handler_(std::move(handler)) {}

  void operator()(const RadioStatus& status) {
    if (last_ == status) return;
    const bool first = !last_;
    last_ = status;
    if (!first && handler_) handler_(status);
  }

 private:
  RadioStatusHandler handler_;
  std::optional<RadioStatus> last_;
};

// Tells every change of the adapters until the session ends.
net::awaitable<void> follow_session(std::shared_ptr<Session> session, Reporter& report) {
  runtime::Event ended;
  auto subscription = session->listen([&](const Change& change) {
    if (change.kind == Change::Kind::ended) ended.set();
    else if (change.has_interface(names::ADAPTER)) report(session->radio_status());
  });
  if (session->alive()) co_await ended.wait();
}

// Returns once bluetoothd may be back: its name has an owner again, or the
// bus connection broke, or a while has passed.
net::awaitable<void> wait_for_bluetoothd(net::any_io_executor loop) {
  std::shared_ptr<BusConnection> bus;
  try {
    bus = BusConnection::open_system(loop);
  } catch (const sdbus::Error&) {
    bus.reset();
  }
  if (!bus) {
    co_await runtime::sleep_for(LOOK_AGAIN);
    co_return;
  }
  auto back = std::make_shared<runtime::Event>();
  bus->on_lost([back](const std::string&) { back->set(); });
  // Subscribed before asking, so that a return in between is not missed.
  auto match = bus->add_match(names::BLUEZ_OWNER_CHANGED_MATCH, [back, loop](sdbus::Message& message) {
    std::string name, old_owner, new_owner;
    try {
      if (message.getSender() != names::DBUS) return;
      message >> name >> old_owner >> new_owner;
    } catch (const sdbus::Error&) {
      return;
    }
    if (name == names::BLUEZ && !new_owner.empty()) net::post(loop, [back] { back->set(); });
  });
  bool present = false;
  try {
    auto call = bus->method(names::DBUS, names::DBUS_PATH, names::DBUS, "NameHasOwner");
    call.message << std::string(names::BLUEZ);
    auto reply = co_await bus->call(std::move(call), OWNER_CALL_TIMEOUT);
    reply >> present;
  } catch (const sdbus::Error&) {
    present = false;
  }
  if (!present) co_await back->wait_for(runtime::scaled(LOOK_AGAIN));
}

}  // namespace

net::awaitable<void> follow_radio(std::weak_ptr<BluezCentral> central, RadioStatusHandler handler) {
  Reporter report(std::move(handler));
  for (;;) {
    std::shared_ptr<Session> session;
    RadioStatus failed{RadioState::error, std::nullopt};
    net::any_io_executor loop;
    {
      auto owner = central.lock();
      if (!owner) co_return;
      loop = owner->executor();
      try {
        session = co_await owner->session();
      } catch (const runtime::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        failed.problem = e.what();
      }
    }
    if (session) {
      report(session->radio_status());
      co_await follow_session(std::move(session), report);
    } else {
      report(failed);
      co_await wait_for_bluetoothd(loop);
    }
  }
}

}  // namespace tavrin::ble::stack::bluez

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/net.h"

namespace tavrin::ble::stack {

// The one seam between the program and a radio. Everything here runs on the
// BLE loop: operations are awaited there, and every handler is called there.
// Failures are std::runtime_error (or derived) whose message is shown to the
// rider as it stands, so it says what went wrong in plain words.
// Operations take their arguments by value: a coroutine starts only when it
// is awaited, perhaps after the caller's temporaries are gone.

// One advertiser heard during a discovery.
struct Advertisement {
  std::string address;                                    // as the stack reports it
  std::optional<std::string> name;                        // advertised name, if any
  std::optional<std::vector<std::string>> service_uuids;  // lower-case 128-bit, if any
};

using Bytes = std::vector<std::uint8_t>;
using NotifyHandler = std::function<void(std::span<const std::uint8_t> value)>;

// A link to one peripheral, made by Central::make_client.
class Client {
 public:
  virtual ~Client() = default;

  virtual const std::string& address() const = 0;

  // Brings the link up, with its GATT services resolved, within the connect
  // timeout given at creation. Fails when the peer does not answer in time or
  // refuses.
  virtual net::awaitable<void> connect() = 0;
  virtual bool is_connected() const = 0;
  // Closes the link. The drop handler may or may not be called for it.
  virtual net::awaitable<void> disconnect() = 0;

  // The GATT services found on connect (lower-case 128-bit UUIDs).
  virtual std::vector<std::string> services() const = 0;
  virtual bool has_characteristic(const std::string& characteristic_uuid) const = 0;

  // Subscribes to notifications or indications (whichever the
  // characteristic offers) and calls `handler` for each value.
  virtual net::awaitable<void> start_notify(std::string characteristic_uuid, NotifyHandler handler) = 0;
  virtual net::awaitable<void> write(std::string characteristic_uuid, Bytes value, bool with_response) = 0;
  virtual net::awaitable<Bytes> read(std::string characteristic_uuid) = 0;
};

// Called once when a client's link goes down without being asked to.
using DropHandler = std::function<void(Client& client)>;

// Whether the radio can be used.
enum class RadioState {
  on,     // usable
  off,    // there, but switched off: powered off, or blocked by rfkill
  error,  // not usable for another reason: the Bluetooth service or the adapter is gone
};

// "on", "off" or "error": the word the status answer and the logs use.
const char* radio_state_name(RadioState state);

struct RadioStatus {
  RadioState state = RadioState::on;
  std::optional<std::string> problem;  // what is wrong, in the rider's words; none when on

  bool operator==(const RadioStatus&) const = default;
};

using RadioStatusHandler = std::function<void(const RadioStatus& status)>;

class Central {
 public:
  virtual ~Central() = default;

  // Listens for `seconds` and answers each advertiser once, in the order
  // first heard. Fails with a message that says why (adapter off, ...).
  virtual net::awaitable<std::vector<Advertisement>> discover(double seconds) = 0;

  virtual std::shared_ptr<Client> make_client(const std::string& address, double connect_timeout_s,
                                              DropHandler on_drop) = 0;

  // Follows the radio from now on: `handler` hears each status that differs
  // from the one before, the first one being the status when the watch
  // began, which it does not hear. One watch per central; it lasts as long
  // as the central.
  virtual void watch(RadioStatusHandler handler) = 0;
};

}  // namespace tavrin::ble::stack

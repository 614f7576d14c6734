#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/stack/central.h"
#include "core/runtime/event.h"

namespace tavrin::ble::stack::sim {

class SimClient;

// One scripted device of the simulated radio. Subclasses give it services
// and behaviour (a heart-rate strap, an FTMS trainer, ...); the base class
// holds the link and the test controls.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  struct Write {
    std::string characteristic;
    Bytes value;
    bool with_response;
  };

  Peripheral(std::string address, std::optional<std::string> name,
             std::optional<std::vector<std::string>> advertised_services);
  virtual ~Peripheral();

  const std::string& address() const noexcept { return address_; }
  Advertisement advertisement() const;

  // GATT services and characteristics (lower-case 128-bit UUIDs).
  virtual std::vector<std::string> services() const = 0;
  virtual std::vector<std::string> characteristics() const = 0;

  // Link events. on_connected gets the loop's executor, for emit tasks.
  virtual void on_connected(net::any_io_executor) {}
  virtual void on_disconnected() {}
  virtual void on_subscribed(const std::string& /*characteristic*/) {}
  // Each write is recorded in writes() before this is called.
  virtual net::awaitable<void> on_write(std::string characteristic, Bytes value, bool with_response);
  virtual net::awaitable<Bytes> on_read(std::string characteristic);

  // Sends a value to the central, when one is connected and subscribed to
  // the characteristic. Delivered from the loop's queue, as a radio would.
  void notify(const std::string& characteristic, Bytes value);

  bool connected() const noexcept { return link_ != nullptr; }
  // Ends the link as if the device had gone out of range.
  void drop_link();

  // The last MAX_KEPT_WRITES writes, oldest first: enough for any test to
  // check the exact bytes, and bounded for a simulated trainer that runs
  // for days.
  static constexpr std::size_t MAX_KEPT_WRITES = 256;
  const std::deque<Write>& writes() const noexcept { return writes_; }
  void clear_writes() { writes_.clear(); }

  // Test controls.
  bool advertising = true;           // heard by discoveries
  bool refuse_connections = false;   // connect fails at once
  bool never_answer = false;         // connect runs into its timeout
  double notify_interval_s = 0.25;   // for peripherals that stream; a long one is a rider coasting
  // A hung link: it stays up, but no notification reaches the central, and
  // a read waits until the hang ends (it is answered then) or the link goes.
  // Links made while it is set are hung too.
  void set_hung(bool hung);
  bool hung() const noexcept { return hung_; }

 private:
  friend class SimClient;
  std::string address_;
  std::optional<std::string> name_;
  std::optional<std::vector<std::string>> advertised_;
  void record_write(Write write);
  // Returns once the hang has ended or the link has gone, whichever first.
  net::awaitable<void> hang_over();
  void end_hang_waits();

  SimClient* link_ = nullptr;
  bool hung_ = false;
  std::shared_ptr<runtime::Event> hang_over_;  // while a read waits out a hang
  std::deque<Write> writes_;
};

}  // namespace tavrin::ble::stack::sim

#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/stack/sim/peripheral.h"
#include "core/runtime/task.h"

namespace tavrin::ble::stack::sim {

// A characteristic that answers every read with the same value: what the
// device is (its feature bits) or where it is worn.
struct FixedValue {
  std::string characteristic;
  Bytes value;
};

// A sensor with one service, one notifying characteristic and, if given,
// one readable one. From the moment a central subscribes until the link
// goes down, it sends a value every notify_interval_s (a wait of the loop,
// so the time scale applies).
class StreamingPeripheral : public Peripheral {
 public:
  StreamingPeripheral(std::string address, std::string name, std::string service, std::string characteristic,
                      std::optional<FixedValue> readable = std::nullopt);

  std::vector<std::string> services() const override { return {service_}; }
  std::vector<std::string> characteristics() const override;
  net::awaitable<Bytes> on_read(std::string characteristic) override;

  // The next this many values go out empty, as a broken sensor's would:
  // values no decoder can read.
  int malformed_values = 0;

  void on_connected(net::any_io_executor loop) override { loop_ = std::move(loop); }
  void on_disconnected() override;
  void on_subscribed(const std::string& characteristic) override;

 protected:
  // The next value, `step_s` simulated seconds after the one before (0 for
  // the first value ever sent). The device's counters run on across links,
  // as a real sensor's do.
  virtual Bytes next_value(double step_s) = 0;

 private:
  std::string service_;
  std::string characteristic_;
  std::optional<FixedValue> readable_;
  std::optional<net::any_io_executor> loop_;
  std::shared_ptr<runtime::Task> stream_;  // holds this device weakly: it ends once the device is gone
  std::optional<double> last_interval_s_;
};

// Little-endian encoders for building values.
void append_le16(Bytes& out, std::uint16_t value);
void append_le32(Bytes& out, std::uint32_t value);

}  // namespace tavrin::ble::stack::sim

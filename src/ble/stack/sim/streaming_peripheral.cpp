#include "ble/stack/sim/streaming_peripheral.h"

#include <algorithm>

#include "core/runtime/clock.h"

namespace tavrin::ble::stack::sim {

StreamingPeripheral::StreamingPeripheral(std::string address, std::string name, std::string service,
                                         std::string characteristic, std::optional<FixedValue> readable)
    : Peripheral(std::move(address), std::move(name), std::vector<std::string>{service}),
      service_(std::move(service)),
      characteristic_(std::move(characteristic)),
      readable_(std::move(readable)) {
  // Sensors of these kinds notify about once a second; faster, a crank or
  // wheel would often show no new revolution between two values.
  notify_interval_s = 1.0;
}

std::vector<std::string> StreamingPeripheral::characteristics() const {
  if (!readable_) return {characteristic_};
  return {characteristic_, readable_->characteristic};
}

net::awaitable<Bytes> StreamingPeripheral::on_read(std::string characteristic) {
  if (readable_ && characteristic == readable_->characteristic) co_return readable_->value;
  co_return co_await Peripheral::on_read(std::move(characteristic));
}

void StreamingPeripheral::on_disconnected() {
  if (stream_) stream_->cancel();
  stream_.reset();
}

void StreamingPeripheral::on_subscribed(const std::string& characteristic) {
  if (characteristic != characteristic_ || stream_ || !loop_) return;
  std::weak_ptr<StreamingPeripheral> weak = std::static_pointer_cast<StreamingPeripheral>(shared_from_this());
  stream_ = runtime::Task::spawn(*loop_, "sim-notify " + address(), [weak](runtime::Task&) -> net::awaitable<void> {
    auto due = runtime::Clock::now();
    for (;;) {
      double interval_s = 0.0;
      {
        auto self = weak.lock();
        if (!self || !self->connected()) co_return;
        const double step_s = self->last_interval_s_.value_or(0.0);
        Bytes value = self->next_value(step_s);
        if (self->malformed_values > 0) {
          --self->malformed_values;
          value.clear();
        }
        self->notify(self->characteristic_, std::move(value));
        interval_s = self->notify_interval_s;
        self->last_interval_s_ = interval_s;
      }
      // A fixed rate, as a sensor's own clock keeps: the next value is due
      // one interval after this one was due, not after this one's work.
      // Waiting out the work too, devices on one loop fall into step and
      // notify in bursts, which no set of real sensors does. One that fell
      // a whole interval behind starts afresh rather than catching up.
      due = std::max(due + runtime::scaled(runtime::Seconds(interval_s)), runtime::Clock::now());
      co_await runtime::sleep_until(due);
    }
  });
}

void append_le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_le32(Bytes& out, std::uint32_t value) {
  append_le16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append_le16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace tavrin::ble::stack::sim

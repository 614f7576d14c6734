#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ble/drivers/device_controller.h"
#include "ble/stack/central.h"
#include "core/types/measurements.h"

namespace tavrin::ble::drivers {

// How a sensor driver names itself in its log lines.
struct SensorLogging {
  const char* channel;  // "tavrin.ble.hrm"
  const char* kind;     // "HRM" in "Failed to start HRM notifications: ..."
};

// Subscribes `handler` to `characteristic`. A failure is logged as
// "Failed to start {kind} notifications: {message}" and rethrown unchanged;
// a cancellation is passed on without a line.
net::awaitable<void> subscribe_logged(stack::Client& client, std::string characteristic, stack::NotifyHandler handler,
                                      SensorLogging logging);

// Runs `handle` for one notification. Whatever it throws (a callback that
// fails) is logged as "Error handling {kind} notification: {message}" and
// the notification dropped: nothing may escape into the stack, and the next
// value is handled as usual.
void handle_logged(SensorLogging logging, const std::function<void()>& handle);

// The line of a notification dropped because `message`, as handle_logged
// writes it.
void log_dropped(SensorLogging logging, std::string_view message);

// What the sensor drivers share: one subscription, each value turned into a
// record by `Decoder` (which keeps whatever the sensor's rules remember
// between values) and handed to the callback inline; a malformed value is
// logged with its reason and dropped. The handler owns the decoder and the
// callback, so it stays sound for as long as the client keeps it, even when
// the driver is gone first.
template <typename Decoder, typename Record>
class SensorDriver : public DeviceController {
 public:
  using MeasurementCallback = std::function<void(const Record&)>;

  // Returns once the subscription is in place.
  net::awaitable<void> start_notifications() override {
    // Named: the co_await rule in core/runtime/settle.h.
    stack::NotifyHandler handler = [state = state_, logging = logging_](std::span<const std::uint8_t> value) {
      handle_logged(logging, [&] {
        const auto record = state->decoder.decode(value, create_timestamp());
        if (record) state->measurement_callback(*record);
        else log_dropped(logging, record.reason());
      });
    };
    co_await subscribe_logged(*client_, characteristic_, std::move(handler), logging_);
  }

 protected:
  SensorDriver(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback, std::string characteristic,
               SensorLogging logging)
      : client_(std::move(client)),
        characteristic_(std::move(characteristic)),
        logging_(logging),
        state_(std::make_shared<State>(State{std::move(measurement_callback), Decoder{}})) {}

  Decoder& decoder() { return state_->decoder; }
  const std::shared_ptr<stack::Client>& client() const noexcept { return client_; }

 private:
  struct State {
    MeasurementCallback measurement_callback;
    Decoder decoder;
  };

  std::shared_ptr<stack::Client> client_;
  std::string characteristic_;
  SensorLogging logging_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::ble::drivers

#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "ble/codec/cps_control_point.h"
#include "ble/stack/central.h"
#include "core/runtime/async_lock.h"
#include "core/runtime/clock.h"
#include "core/runtime/event.h"

namespace tavrin::ble::protocols::cps {

// A Cycling Power Control Point procedure that the sensor answered with a
// result other than success, or did not answer in time. The message says
// which: "Offset compensation failed: Operation Failed".
class ProcedureFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Cycling Power Control Point of one connected sensor: one procedure at
// a time, each answered by the indication that carries its op code.
class CyclingPowerClient {
 public:
  // The standard gives a sensor 30 s to answer; the rider is told to keep
  // the cranks still meanwhile. Stretched by runtime::time_scale.
  static constexpr runtime::Seconds DEFAULT_RESPONSE_TIMEOUT{30.0};

  explicit CyclingPowerClient(std::shared_ptr<stack::Client> client,
                              runtime::Seconds response_timeout = DEFAULT_RESPONSE_TIMEOUT);
  CyclingPowerClient(const CyclingPowerClient&) = delete;
  CyclingPowerClient& operator=(const CyclingPowerClient&) = delete;

  // Whether the sensor has a control point at all.
  bool has_control_point() const;
  // Start Offset Compensation: the raw offset the sensor measured (N, or
  // 1/32 N·m on a torque sensor). Enables the indications first.
  net::awaitable<std::int64_t> start_offset_compensation();

 private:
  struct Pending;
  void on_indication(std::span<const std::uint8_t> value);

  std::shared_ptr<stack::Client> client_;
  runtime::Seconds response_timeout_;
  bool indications_enabled_ = false;
  runtime::AsyncLock procedure_lock_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<CyclingPowerClient*> self_;
};

}  // namespace tavrin::ble::protocols::cps

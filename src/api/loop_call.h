#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ble/manager/manager.h"
#include "core/runtime/errors.h"
#include "core/util/net.h"

namespace tavrin::api {

// A call on the BLE loop that ran out of its time limit, in words: "Trainer
// command timed out after 3.0 s". run_ble's own Timeout carries none.
class TimedOut : public std::runtime_error {
 public:
  TimedOut(const char* operation, double limit_s);
};

// Runs `op` on the BLE loop within `limit_s` seconds, as async_run_ble does
// (the task is cancelled when the limit runs out), and throws TimedOut
// naming `operation` (a literal: it is kept while the call waits) when it
// does.
template <class T>
net::awaitable<T> run_on_loop(ble::manager::BLEDeviceManager& manager, const char* operation, double limit_s,
                              std::function<net::awaitable<T>()> op) {
  try {
    co_return co_await manager.async_run_ble<T>(std::move(op), limit_s);
  } catch (const runtime::Timeout&) {
    throw TimedOut(operation, limit_s);
  }
}

}  // namespace tavrin::api

#include "api/shutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "api/conventions.h"
#include "ble/manager/manager.h"
#include "core/logging_setup.h"
#include "core/runtime/errors.h"
#include "core/util/process.h"
#include "storage/devices.h"

namespace tavrin::api {

void stop_and_exit(ble::manager::BLEDeviceManager& manager, int status) {
  static std::atomic<bool> stopping{false};
  if (stopping.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    // 1.5 s and at most 0.4 s more for the cancelled work to unwind: the
    // whole stop fits in 2 s.
    manager.run_ble<void>([&manager] { return manager.shut_down(); }, 1.5, 0.4);
  } catch (const runtime::Timeout&) {
    app_log()->warn("Shutdown took too long; exiting with links still open");
  } catch (const std::exception& e) {
    app_log()->warn("Shutdown failed: {}", e.what());
  }
  // What the rider changed and the disk has not taken yet gets what is left
  // of the 2 s.
  const auto left = std::chrono::milliseconds(1950) - (std::chrono::steady_clock::now() - started);
  if (!manager.storage().flush(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                        std::chrono::milliseconds(50)))) {
    const auto backlog = manager.storage().backlog();
    app_log()->error("Exiting with {} store write(s) not written: {}", backlog.pending_writes,
                     backlog.error.value_or("not written in time"));
  }
  app_log()->info("Exiting with status {}", status);
  logging::flush();
  // Without running static destructors: the BLE loop and the server's
  // threads are still alive and hold the objects they would destroy.
  exit_now(status);
}

}  // namespace tavrin::api

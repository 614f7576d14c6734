/*
 * Runs one end-to-end check of the trainer link: a coroutine scans or takes a given address,
 * connects through the manager, counts the measurements a callback receives, and disconnects
 * again. The callback and the waiting coroutine share a counter and an event; the tenth record
 * sets the event and so ends the wait. The blocking entry points hand the coroutine to the manager
 * under an overall time limit, and the outermost one turns exceptions into a line on standard
 * error and a false result.
 */
#include "app/smoke_test.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <variant>
#include <vector>

#include "ble/manager/manager.h"
#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/event.h"
#include "core/runtime/settle.h"
#include "core/util/local_time.h"

namespace tavrin::app {
namespace {

constexpr std::size_t WANTED = 10;
// This limit sits inside TEST_LIMIT_S, so too few records end as a false result with hints in the
// log, whereas running into the outer limit ends as an exception. At these values the 10 s scan
// and the 60 s wait leave 50 s for connecting and disconnecting.
constexpr double MEASUREMENT_WAIT_S = 60.0;
constexpr double TEST_LIMIT_S = 120.0;

constexpr const char* BANNER_TOP = "+-- Backend BLE smoke-test -----------------------------------------------+";
constexpr const char* BANNER_BOTTOM = "+-------------------------------------------------------------------------+";
constexpr const char* BANNER_PATH = "manager -> driver (TrainerController) -> FTMS/FE-C client -> BLE";

std::string banner() {
  const std::string top = BANNER_TOP;
  std::string middle = std::string("|  ") + BANNER_PATH;
  // Pads the path line to the frame's width: the top line's length less the three characters of
  // the closing bar, which the return adds. A path longer than that would be cut here.
  middle.resize(top.size() - 3, ' ');
  return top + "\n" + middle + "  |\n" + BANNER_BOTTOM + "\n";
}

net::awaitable<bool> smoke_test_task(ble::manager::BLEDeviceManager& manager, std::optional<std::string> address, std::ostream& out) {
  const auto log = logging::channel("server");
  // The test watches one link and reports what it carries, silence
  // included: the silent-link watchdog would recycle it from under the test.
  manager.set_silent_link_reconnect_s(0);
  ble::manager::ListedDevice target;
  if (address) {
    log->info("Skipping scan, using address: {}", *address);
    // No scan has supplied a name, so the address serves as both id and name.
    target = {*address, *address, std::string(device_type_name(DeviceType::trainer)), false};
  } else {
    log->info("Scanning for trainer (10 s)...");
    const auto found = co_await manager.scan_for_devices(DeviceType::trainer, 10.0);
    // Finding nothing is a plain negative result, not an exception; no link exists yet, so there
    // is none to close.
    if (found.empty()) {
      log->error("No trainer found. Make sure it is powered on and not connected to another device.");
      co_return false;
    }
    // With several trainers in range the first one listed is taken and the others are ignored.
    target = found.front();
  }
  const std::string device_id = target.id;
  log->info("Target: {} ({})", target.name, device_id);

  log->info("Connecting via manager.connect_device()...");
  co_await manager.connect_device(device_id, DeviceType::trainer);
  log->info("Connected. Waiting for measurements (Ctrl+C to stop early)...");

  // Touched by the loop thread only: the callback runs there, as does this task.
  auto received = std::make_shared<std::size_t>(0);
  // The task and the callback both own the counter and the event, so these live as long as either
  // of them does.
  auto done = std::make_shared<runtime::Event>();
  auto callback = std::make_shared<const ble::manager::MeasurementCallback>(
      ble::manager::MeasurementCallback{[received, done, &out](const Measurement& data) {
                            ++*received;
                            // A trainer's driver sends trainer records only.
                            if (const auto* record = std::get_if<TrainerMeasurements>(&data))
                              out << measurement_line(*record, std::chrono::system_clock::now()) << '\n' << std::flush;
                            // Records can go on arriving between this signal and the callback's
                            // removal; they are printed and counted too, so the total logged at
                            // the end may exceed ten.
                            if (*received >= WANTED) done->set();
                          },
                          "smoke-test"});
  // Added only once the link is up. The same pointer is kept for the removal below, which has to
  // name this very callback.
  manager.add_measurement_callback(device_id, callback);
  out << '\n' << banner() << std::flush;

  bool passed = false;
  // An exception from the wait is handed back in `waited` instead of being thrown, so that the
  // cleanup below still runs; whether the event came in time lands in `passed`.
  const auto waited =
      co_await runtime::settle(done->wait_for(runtime::scaled(runtime::Seconds(MEASUREMENT_WAIT_S))), passed);
  if (!waited.failed()) {
    out << '\n' << std::flush;
    if (passed) {
      log->info("Received {} measurements. Backend BLE stack OK.", *received);
    } else {
      log->error("Timed out waiting for measurements (60 s, got {}).", *received);
      log->error("Possible causes: trainer not pedalling, notifications not starting.");
    }
  }

  // Leave the trainer as we found it, also when the run was cut short.
  manager.remove_measurement_callback(device_id, callback);
  // After a cancellation the coroutine's cancelled state persists and would make the next co_await
  // throw at once. Clearing it lets the disconnect below do its work.
  if (waited.failed()) co_await net::this_coro::reset_cancellation_state();
  co_await manager.disconnect_device(device_id);
  // Rethrown only after the callback is gone and the disconnect has finished, so the caller still
  // learns why the wait ended.
  if (waited.failed()) std::rethrow_exception(waited.failure);
  co_return passed;
}

}  // namespace

std::string measurement_line(const TrainerMeasurements& data, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second: 1700000000123 ms since the epoch leave 123,
  // printed as ".123".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = local_time(seconds);

  // An absent reading prints as dashes, which keeps it apart from a real zero: a power of 0 prints
  // as "0 W", padded to four digits.
  return fmt::format("  [{:02}:{:02}:{:02}.{:03}] power={}  speed={}  cadence={}  hr={}", local.tm_hour, local.tm_min,
                     local.tm_sec, millis, data.power ? fmt::format("{:4d} W", *data.power) : "  -- ",
                     data.speed ? fmt::format("{:5.1f} km/h", *data.speed) : "   --  ",
                     data.cadence ? fmt::format("{:5.1f} rpm", *data.cadence) : "   --  ",
                     data.heartRate ? fmt::format("{:3d} bpm", *data.heartRate) : " --  ");
}

// The closure holds its own copy of the address but only references to the manager and the stream,
// so both must outlive the coroutine. That holds as long as this call blocks until the run is
// over.
bool run_smoke_test(ble::manager::BLEDeviceManager& manager, std::optional<std::string> address, std::ostream& out) {
  return manager.run_ble<bool>([&manager, address, &out] { return smoke_test_task(manager, address, out); },
                               TEST_LIMIT_S);
}

bool ble_manager_run_test(std::optional<std::string> address) {
  try {
    // The process's manager: like the server's, it lives until the process
    // ends, and its loop thread is never joined.
    auto* ble_manager = new ble::manager::BLEDeviceManager();
    return run_smoke_test(*ble_manager, std::move(address), std::cout);
  } catch (const runtime::Timeout&) {
    // The overall limit has a handler of its own, placed first, so that the message can name the
    // 120 s.
    std::cerr << "BLE smoke test failed: timed out after " << TEST_LIMIT_S << " s" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "BLE smoke test failed: " << e.what() << std::endl;
  }
  // Both handlers end up here, so the caller sees the same false for an exception as for a test
  // that did not pass.
  return false;
}

}  // namespace tavrin::app

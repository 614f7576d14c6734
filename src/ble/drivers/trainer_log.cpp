/*
 * Provides the trainer drivers' logger and the timing lines of their commands. ProfileTimer builds
 * its text and passes it to log_transmit, which writes to the channel first and then, if built in,
 * to the trace log. The timer keeps two marks: `start_` stays put for the total, while `last_`
 * moves with each step.
 */
#include "ble/drivers/trainer_log.h"

#include <chrono>

#include <fmt/format.h>

#include "ble/drivers/trainer.h"
#include "core/logging_setup.h"

namespace tavrin::ble::drivers {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

}  // namespace

spdlog::logger& trainer_log() {
  static const auto logger = logging::channel("tavrin.ble.trainer");
  return *logger;
}

void log_transmit(const std::string& line) {
  trainer_log().error(line);
  if constexpr (BLE_TRANSMIT_LOG_ENABLED) {
    // The trace log is a diagnostic copy: a file that cannot be written
    // must not fail the command it describes.
    try {
      logging::append_btle_startup_log(line);
    } catch (const std::exception& e) {
      trainer_log().warn("Could not write the BTLE trace log: {}", e.what());
    }
  }
}

ProfileTimer::ProfileTimer(std::string_view operation, std::string_view protocol, std::string_view address) {
  if constexpr (BLE_PROFILE_ENABLED) {
    operation_ = operation;
    prefix_ = fmt::format("BLE_PROFILE {} protocol={} device={}", operation, protocol, address);
    start_ = last_ = runtime::Clock::now();
  }
}

void ProfileTimer::step(std::string_view name) {
  if constexpr (BLE_PROFILE_ENABLED) {
    // The time is taken before the line is logged, so the cost of logging falls into the next
    // step. Steps at 12 and 30 ms after the start print 12.0 and 18.0, and done() at 35 ms prints
    // 35.0.
    const auto now = runtime::Clock::now();
    log_transmit(fmt::format("{} step={} ms={:.1f}", prefix_, name, Milliseconds(now - last_).count()));
    last_ = now;
  }
}

void ProfileTimer::note(std::string_view text) {
  if constexpr (BLE_PROFILE_ENABLED) log_transmit(fmt::format("BLE_PROFILE {} {}", operation_, text));
}

void ProfileTimer::done() {
  if constexpr (BLE_PROFILE_ENABLED)
    log_transmit(fmt::format("{} total_ms={:.1f}", prefix_, Milliseconds(runtime::Clock::now() - start_).count()));
}

}  // namespace tavrin::ble::drivers

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/runtime/task.h"
#include "core/util/net.h"

namespace tavrin::ble::stack::sim {

// How a simulated device's calibration goes wrong, when a test asks it to:
// the rider never reaches the speed (the device gives up and says so), the
// device reports an error at the end, or it goes silent and never ends.
enum class CalibrationFault { none, never_fast, error, silent };
// "none", "never_fast", "error", "silent".
std::optional<CalibrationFault> parse_calibration_fault(std::string_view name);

// The rider and the device through one calibration, step by step on the
// loop's clock (the time scale applies): for a spin-down the rider speeds up
// from 18 km/h past TARGET_KMH, is told to stop pedalling and coasts to a
// stop; a zero offset takes a moment with the cranks still. Each step is
// reported to the device, which tells the central in its own protocol.
class CalibrationScript {
 public:
  struct Report {
    enum class What { speed, reached_target, done, failed } what;
    double speed_kmh = 0;
  };
  using Reporter = std::function<void(const Report&)>;

  // The speed window a trainer names, and the speed at which the rider is
  // told to coast (FE-C trainers name only that one).
  static constexpr double WINDOW_LOW_KMH = 26.0;
  static constexpr double WINDOW_HIGH_KMH = 34.0;
  static constexpr double TARGET_KMH = 28.0;
  static constexpr std::int64_t SPIN_DOWN_TIME_MS = 2650;
  static constexpr double STEP_S = 0.25;

  CalibrationScript() = default;
  CalibrationScript(const CalibrationScript&) = delete;
  CalibrationScript& operator=(const CalibrationScript&) = delete;
  ~CalibrationScript() { stop(); }

  // Test controls.
  CalibrationFault spin_down_fault = CalibrationFault::none;
  CalibrationFault zero_offset_fault = CalibrationFault::none;

  // Starts a run on `loop`, replacing one under way.
  void start_spin_down(net::any_io_executor loop, Reporter report);
  void start_zero_offset(net::any_io_executor loop, Reporter report);
  // Ends a run under way without a word (the link went, the trainer was
  // given another target).
  void stop();
  bool running() const noexcept { return run_ && !run_->done(); }
  // The rider's speed while a spin-down runs: what the trainer reports then.
  std::optional<double> speed_kmh() const;

 private:
  struct Speed {
    std::optional<double> kmh;
  };
  std::shared_ptr<runtime::Task> run_;
  std::shared_ptr<Speed> speed_ = std::make_shared<Speed>();
};

}  // namespace tavrin::ble::stack::sim

/*
 * Plays a trainer's calibration as a task that sleeps in fixed steps and hands its progress to the
 * device's reporter. A new run first stops the one before. The task shares the small speed holder
 * with the script rather than pointing at the script, and speed_kmh() reads the rider's speed from
 * there.
 */
#include "ble/stack/sim/calibration_script.h"

#include "core/runtime/clock.h"

namespace tavrin::ble::stack::sim {
namespace {

using What = CalibrationScript::Report::What;

constexpr double start_kmh = 18.0;
// A rider takes some seconds to get up to speed and the flywheel some more
// to coast down: 2.5 s and 3.5 s here.
constexpr double speed_up_kmh_per_step = 1.0;
constexpr double coast_kmh_per_step = 2.0;
// A rider who cannot get past this, and how many steps the trainer waits
// for them before it gives up.
constexpr double never_fast_kmh = 22.0;
constexpr int give_up_steps = 24;
constexpr int zero_offset_steps = 2;

net::awaitable<void> step() { co_await runtime::sleep_for(runtime::Seconds(CalibrationScript::STEP_S)); }

// Ends a run that nothing ends: the device keeps quiet.
net::awaitable<void> stay_silent() {
  for (;;) co_await step();
}

}  // namespace

std::optional<CalibrationFault> parse_calibration_fault(std::string_view name) {
  if (name == "none") return CalibrationFault::none;
  if (name == "never_fast") return CalibrationFault::never_fast;
  if (name == "error") return CalibrationFault::error;
  if (name == "silent") return CalibrationFault::silent;
  return std::nullopt;
}

// A finished run leaves its last speed in the holder, so running() decides whether it counts. A
// zero offset sets no speed and gives nullopt.
std::optional<double> CalibrationScript::speed_kmh() const { return running() ? speed_->kmh : std::nullopt; }

void CalibrationScript::stop() {
  if (run_) run_->cancel();
  run_.reset();
  speed_->kmh.reset();
}

void CalibrationScript::start_spin_down(net::any_io_executor loop, Reporter report) {
  stop();
  run_ = runtime::Task::spawn(
      std::move(loop), "sim-spin-down",
      [speed = speed_, fault = spin_down_fault, report = std::move(report)](runtime::Task&) -> net::awaitable<void> {
        double kmh = start_kmh;
        for (int steps = 0;; ++steps) {
          speed->kmh = kmh;
          report({What::speed, kmh});
          if (kmh >= TARGET_KMH) break;
          // never_fast gets to 22 km/h after 4 steps and stays there; at step 24, 6 s in, the run
          // fails without coasting.
          if (fault == CalibrationFault::never_fast && steps >= give_up_steps) {
            report({What::failed, kmh});
            co_return;
          }
          co_await step();
          kmh += speed_up_kmh_per_step;
          if (fault == CalibrationFault::never_fast && kmh > never_fast_kmh) kmh = never_fast_kmh;
        }
        report({What::reached_target, kmh});
        while (kmh > 0) {
          co_await step();
          kmh = std::max(0.0, kmh - coast_kmh_per_step);
          speed->kmh = kmh;
          report({What::speed, kmh});
        }
        // The rider has already stopped here; the final report is what stays out, and running()
        // remains true until stop().
        if (fault == CalibrationFault::silent) co_await stay_silent();
        report({fault == CalibrationFault::error ? What::failed : What::done, kmh});
      });
}

void CalibrationScript::start_zero_offset(net::any_io_executor loop, Reporter report) {
  stop();
  run_ = runtime::Task::spawn(
      std::move(loop), "sim-zero-offset",
      [fault = zero_offset_fault, report = std::move(report)](runtime::Task&) -> net::awaitable<void> {
        for (int i = 0; i < zero_offset_steps; ++i) co_await step();
        if (fault == CalibrationFault::silent) co_await stay_silent();
        // There is no speed to miss in a zero offset, so never_fast fails just as error does,
        // after 2 steps or 0.5 s.
        report({fault == CalibrationFault::none ? What::done : What::failed, 0});
      });
}

}  // namespace tavrin::ble::stack::sim

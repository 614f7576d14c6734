/*
 * Merges FE-C pages into trainer records, sends simulation and incline targets as control pages,
 * and runs calibrations. General pages refresh a stored copy, and each specific trainer page
 * produces a record that draws on it. While a calibration runs, the page handlers also post to a
 * mailbox that calibrate() reads one signal at a time. subscribe() installs those handlers, so it
 * has to run before a calibration can hear anything.
 */
#include "ble/drivers/fec_trainer_controller.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tavrin::ble::drivers {
namespace {

// The track page carries a rolling resistance beside the grade, and a bare incline command has
// none to give, so this value fills the field.
constexpr double incline_crr = 0.004;
constexpr double drafting_factor = 1.0;

}  // namespace

// The base is initialised before fec_, so it takes a copy of the pointer and the last use moves
// it.
FecTrainerController::FecTrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback)
    : TrainerController(client, std::move(measurement_callback), fec_capabilities(std::nullopt)),
      fec_(std::move(client)) {}

net::awaitable<void> FecTrainerController::subscribe() {
  // Handlers go in before notifications start, so that the first page already finds them.
  fec_.set_general_fe_handler([this](const protocols::fec::GeneralFeData& data) { on_general_fe_data(data); });
  fec_.set_specific_trainer_handler([this](const codec::fec::SpecificTrainerPage& page) { on_specific_trainer_data(page); });
  fec_.set_calibration_handlers(
      [this](const codec::fec::CalibrationProgress& page) {
        if (calibrating_) calibration_signals_.post({page});
      },
      [this](const codec::fec::CalibrationResponse& page) {
        if (calibrating_) calibration_signals_.post({std::nullopt, page});
      });
  co_await fec_.start_notifications();
}

net::awaitable<void> FecTrainerController::read_capability_answers() {
  // Drops the previous answer, so that a read that brings none does not leave an old page for
  // capabilities_from_answers().
  capabilities_page_.reset();
  co_await read_into(capabilities_page_, fec_.read_capabilities(), "FE Capabilities page");
}

net::awaitable<void> FecTrainerController::send_simulation(SimulationValues values, ProfileTimer& profile) {
  // Who rides goes first, so that the trainer weighs the new grade with it;
  // like wind, only when it changes, and again on every new link.
  if (values.user && last_user_configuration_ != values.user) {
    co_await fec_.set_user_configuration(*values.user);
    // Set after the await: if the send throws, the memo keeps its old value and the next command
    // tries again.
    last_user_configuration_ = values.user;
    profile.step("tacx_user_configuration");
  }
  // Converts from FTMS units: a grade of 250 becomes 2.5 % and a crr of 40 becomes 0.004.
  co_await fec_.set_track_resistance({values.grade * 0.01, values.crr * 0.0001});
  profile.step("tacx_track_resistance");
  // Wind rarely changes during a ride, so its page goes out only when it
  // does; the memo is set once the trainer has taken the page.
  const codec::fec::WindResistance wind{values.cw * 0.01, values.wind_speed * 0.001 * 3.6, drafting_factor};
  // An empty memo differs from any page, so the first command sends the wind. A wind_speed of 1000
  // is 1 m/s and goes out as 3.6 km/h.
  if (last_wind_resistance_ != wind) {
    co_await fec_.set_wind_resistance(wind);
    last_wind_resistance_ = wind;
    profile.step("tacx_wind_resistance");
  } else {
    profile.note("tacx_wind_skipped unchanged");
  }
}

net::awaitable<void> FecTrainerController::send_target_incline(int inclination) {
  // Tenths of a percent to percent: 25 becomes 2.5.
  co_await fec_.set_track_resistance({inclination * 0.1, incline_crr});
}

void FecTrainerController::on_general_fe_data(const protocols::fec::GeneralFeData& data) {
  last_general_fe_ = data;
  if (calibrating_ && data.speed) calibration_signals_.post({std::nullopt, std::nullopt, data.speed});
}

net::awaitable<CalibrationResult> FecTrainerController::calibrate(CalibrationKind kind, CalibrationProgress progress) {
  const bool spin_down = kind == CalibrationKind::spin_down;
  progress(CalibrationStep{CalibrationPhase::requested});
  // Signals left unread by an earlier run must not pass for this one's. The flag goes up before
  // the request, so an answer that arrives during the send is queued.
  calibration_signals_.clear();
  calibrating_ = true;
  // Lowers the flag on return, on a throw and when a cancellation destroys the coroutine.
  struct Ended {
    FecTrainerController* controller;
    ~Ended() { controller->calibrating_ = false; }
  } ended{this};
  // Exactly one flag is set: {false, true} for a spin-down, {true, false} for a zero offset.
  co_await fec_.request_calibration({!spin_down, spin_down});

  CalibrationStep step{CalibrationPhase::requested};
  if (last_general_fe_) step.speed_kmh = last_general_fe_->speed;
  for (;;) {
    const auto signal = co_await calibration_signals_.next();
    if (signal.response) {
      const auto& answer = *signal.response;
      // The success flag of the requested kind alone decides. A successful answer may still lack
      // its measurement, which then stays absent in the result.
      if (!(spin_down ? answer.spin_down_success : answer.zero_offset_success))
        throw CalibrationFailed(fmt::format("The trainer reported the {} as failed",
                                            spin_down ? "spin-down" : "zero offset calibration"));
      CalibrationResult result;
      result.temperature_c = answer.temperature_c;
      if (spin_down && answer.spin_down_time_ms) result.spin_down_time_ms = *answer.spin_down_time_ms;
      if (!spin_down && answer.zero_offset) result.zero_offset = *answer.zero_offset;
      co_return result;
    }
    // Starts from the last step, so a page that omits a target or temperature keeps the earlier
    // one.
    CalibrationStep next = step;
    if (signal.speed_kmh) next.speed_kmh = signal.speed_kmh;
    // In a zero offset run these pages change nothing, so the rider sees just the initial
    // requested step.
    if (signal.progress && spin_down) {
      const auto& page = *signal.progress;
      if (page.speed_condition == codec::fec::SpeedCondition::too_low) next.phase = CalibrationPhase::speed_up;
      if (page.speed_condition == codec::fec::SpeedCondition::ok) next.phase = CalibrationPhase::coast;
      if (page.target_speed_kmh) next.target_low_kmh = page.target_speed_kmh;
      if (page.temperature_c) next.temperature_c = page.temperature_c;
    }
    // Speeds matter while the rider speeds up or coasts, not before.
    if (next.phase == CalibrationPhase::requested) next.speed_kmh = step.speed_kmh;
    // Example: at phase requested with speed 20, a signal of 25 is put back to 20 above, equals
    // the old step and is skipped.
    if (next == step) continue;
    // Targets or a temperature that arrive before the phase moves on are kept in step and shown
    // with the first announced one.
    const bool announce = next.phase != CalibrationPhase::requested;
    step = next;
    if (announce) progress(step);
  }
}

void FecTrainerController::on_specific_trainer_data(const codec::fec::SpecificTrainerPage& page) {
  deliver("FE-C", [&] {
    std::optional<double> cadence, power;
    if (page.instantaneous_cadence) cadence = static_cast<double>(*page.instantaneous_cadence);
    if (page.instantaneous_power) power = static_cast<double>(*page.instantaneous_power);
    TrainerMeasurements m = new_record(cadence, power);
    m.power = page.instantaneous_power;
    // Until the first general page arrives, the record goes out without these values.
    if (last_general_fe_) {
      m.speed = last_general_fe_->speed;
      m.distance = last_general_fe_->distance;
      m.heartRate = last_general_fe_->heart_rate;
      // Drops the fraction: 12.75 becomes 12.
      m.elapsedTime = static_cast<std::int64_t>(std::trunc(last_general_fe_->elapsed_time));
    }
    return m;
  });
}

}  // namespace tavrin::ble::drivers

/*
 * Runs trainer commands as FTMS control point procedures and turns notifications into records,
 * events and calibration signals. Target commands pass through command(), which takes control
 * again after a refusal and retries once, while stop and reset use run(), which just marks control
 * lost. The status handler clears the same has_control_ flag when the trainer reports a stop or a
 * loss, so acquire_control() then repeats the full handshake. During a spin-down the handlers feed
 * a mailbox that calibrate() reads until an outcome arrives.
 */
#include "ble/drivers/ftms_trainer_controller.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tavrin::ble::drivers {
namespace {

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t whole(double value) { return std::llround(value); }

// Tells a lost claim on the trainer from other refusals; run(), command() and calibrate() clear
// control or retry on this code alone.
bool not_permitted(const protocols::ftms::ProcedureFailed& e) {
  return e.result_code() == static_cast<std::uint8_t>(codec::ftms::ResultCode::control_not_permitted);
}

// An absent range becomes JSON null rather than an object with empty fields.
Json power_range_json(const std::optional<codec::ftms::PowerRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_power", range->minimum},
              {"maximum_power", range->maximum},
              {"minimum_increment", range->increment}};
}

Json resistance_range_json(const std::optional<codec::ftms::ResistanceRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_level", range->minimum},
              {"maximum_level", range->maximum},
              {"minimum_increment", range->increment}};
}

Json features_json(const std::optional<codec::ftms::Features>& features) {
  if (!features) return nullptr;
  Json out = Json::object();
  // Bit i belongs to name i: a machine word of 5 sets names 0 and 2 to true and the others to
  // false. Both words fill one flat object.
  for (std::size_t bit = 0; bit < codec::ftms::MACHINE_FEATURE_NAMES.size(); ++bit)
    out[codec::ftms::MACHINE_FEATURE_NAMES[bit]] = ((features->machine >> bit) & 1U) != 0;
  for (std::size_t bit = 0; bit < codec::ftms::TARGET_SETTING_FEATURE_NAMES.size(); ++bit)
    out[codec::ftms::TARGET_SETTING_FEATURE_NAMES[bit]] = ((features->target_setting >> bit) & 1U) != 0;
  return out;
}

}  // namespace

FtmsTrainerController::FtmsTrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback)
    : TrainerController(client, std::move(measurement_callback), ftms_capabilities({})), ftms_(std::move(client)) {}

net::awaitable<void> FtmsTrainerController::subscribe() {
  // Installed before the subscriptions below, because statuses can arrive as soon as they are on.
  ftms_.set_indoor_bike_data_handler([this](const codec::ftms::IndoorBikeData& data) { on_indoor_bike_data(data); });
  ftms_.set_machine_status_handler([this](const codec::ftms::MachineStatus& status) { on_machine_status(status); });
  ftms_.set_training_status_handler([this](const codec::ftms::TrainingStatus& status) { on_training_status(status); });
  co_await ftms_.start_indoor_bike_data();
  co_await ftms_.start_status_notifications();
}

net::awaitable<void> FtmsTrainerController::read_capability_answers() {
  // Clears all earlier answers, so a read that brings nothing does not leave a value from a
  // previous pass.
  reads_ = {};
  co_await read_into(reads_.features, ftms_.read_fitness_machine_feature(), "Fitness Machine Feature");
  co_await read_into(reads_.power, ftms_.read_supported_power_range(), "Supported Power Range");
  co_await read_into(reads_.resistance, ftms_.read_supported_resistance_level_range(),
                     "Supported Resistance Level Range");
  co_await read_into(reads_.inclination, ftms_.read_supported_inclination_range(), "Supported Inclination Range");
}

// Takes the procedure by value, so the coroutine frame keeps the callable and its captures alive
// while it is suspended.
net::awaitable<void> FtmsTrainerController::run(Procedure procedure) {
  try {
    co_await procedure();
  } catch (const protocols::ftms::ProcedureFailed& e) {
    if (not_permitted(e)) has_control_ = false;
    throw;
  }
}

net::awaitable<void> FtmsTrainerController::command(Procedure procedure) {
  // C++ does not allow co_await inside a catch handler, so this flag carries the refusal out to
  // where control can be taken again.
  bool refused = false;
  try {
    // Passes a copy, because the retry below needs the procedure once more.
    co_await run(procedure);
  } catch (const protocols::ftms::ProcedureFailed& e) {
    if (!not_permitted(e)) throw;
    refused = true;
  }
  if (!refused) co_return;
  trainer_log().info("{} refused a command with Control Not Permitted: taking control again", client()->address());
  // run() has already cleared has_control_, so this does not return early but performs the
  // handshake.
  co_await acquire_control();
  co_await run(std::move(procedure));
}

net::awaitable<void> FtmsTrainerController::acquire_control() {
  if (has_control_) co_return;
  ProfileTimer profile("trainer_acquire_control", protocol_name(), client()->address());
  co_await ftms_.enable_control_point_indications();
  profile.step("indications");
  co_await ftms_.request_control();
  profile.step("request_control");
  co_await ftms_.start_or_resume();
  profile.step("start_or_resume");
  // Set after all three steps have succeeded: a failure in between leaves control unheld, and the
  // next call starts from the indications again. listening_ stays true afterwards, also through
  // stop() and reset().
  has_control_ = true;
  listening_ = true;
  trainer_log().info("Acquired FTMS control for {}", client()->address());
  profile.done();
}

net::awaitable<void> FtmsTrainerController::send_simulation(SimulationValues values, ProfileTimer& profile) {
  // Rounds to whole protocol units: a grade of 150.4 is sent as 150, which is 1.5 %.
  const codec::ftms::SimulationParameters params{whole(values.wind_speed), whole(values.grade), whole(values.crr),
                                          whole(values.cw)};
  // Named: the co_await rule in core/runtime/settle.h.
  Procedure procedure = [this, params] { return ftms_.set_indoor_bike_simulation_parameters(params); };
  co_await command(std::move(procedure));
  profile.step("simulation_parameters");
}

net::awaitable<void> FtmsTrainerController::stop() {
  Procedure procedure = [this] { return ftms_.stop_or_pause(codec::ftms::StopOrPause::stop); };
  // A refused stop is not retried. If it fails for another reason than lost control, the throw
  // skips the next line and control still counts as held.
  co_await run(std::move(procedure));
  has_control_ = false;
}

net::awaitable<void> FtmsTrainerController::reset() {
  Procedure procedure = [this] { return ftms_.reset(); };
  co_await run(std::move(procedure));
  has_control_ = false;
}

void FtmsTrainerController::on_machine_status(const codec::ftms::MachineStatus& status) {
  const auto name = codec::ftms::machine_status_name(status.op_code);
  if (!listening_) {
    trainer_log().debug("{} replayed '{}' as we subscribed; not acted on", client()->address(), name);
    return;
  }
  const auto op = static_cast<codec::ftms::StatusOp>(status.op_code);
  // Spin-down statuses go to the waiting calibration, not to the event handler, and are dropped
  // when none is running.
  if (op == codec::ftms::StatusOp::spin_down_status) {
    using What = SpinDownSignal::What;
    if (!calibrating_) return;
    // A status without a value is read as 0. Values outside the three cases post nothing, so the
    // calibration keeps waiting.
    switch (static_cast<codec::ftms::SpinDownStatus>(status.value.value_or(0))) {
      case codec::ftms::SpinDownStatus::stop_pedaling: spin_down_signals_.post({What::stop_pedaling}); break;
      case codec::ftms::SpinDownStatus::success: spin_down_signals_.post({What::success, {}, status.spin_down_time_ms}); break;
      case codec::ftms::SpinDownStatus::error: spin_down_signals_.post({What::error}); break;
      default: break;
    }
    return;
  }
  const auto event = trainer_event_from(status);
  if (!event) return;
  // Each of these ends our control, or leaves the trainer stopped: the
  // next command runs the whole handshake again, Start or Resume included.
  if (event->kind == TrainerEventKind::control_lost || event->kind == TrainerEventKind::reset ||
      stops_the_ride(event->kind)) {
    has_control_ = false;
    trainer_log().info("{} reported '{}': the next command takes control again", client()->address(), name);
    // Wakes calibrate() with the status name as its reason; otherwise it would go on waiting for a
    // spin-down result after the trainer has stopped.
    if (calibrating_) spin_down_signals_.post({SpinDownSignal::What::ended, {}, {}, name});
  }
  // Called after control is cleared, so a command started from the handler sees the new state.
  if (on_event_) on_event_(*event);
}

void FtmsTrainerController::on_training_status(const codec::ftms::TrainingStatus& status) {
  // Follows the same gate as the machine statuses: nothing is reported until the first handshake
  // is complete.
  if (!listening_ || !on_event_) return;
  on_event_(trainer_event_from(status));
}

std::vector<CalibrationKind> FtmsTrainerController::calibration_kinds() const {
  // Without a Feature answer the kind is still offered; only an answer with the bit unset removes
  // it.
  if (reads_.features && !reads_.features->sets(codec::ftms::TargetSetting::spin_down)) return {};
  return {CalibrationKind::spin_down};
}

net::awaitable<CalibrationResult> FtmsTrainerController::calibrate(CalibrationKind kind, CalibrationProgress progress) {
  // Checked first, so an unsupported kind fails before any step is reported or anything is sent.
  if (kind != CalibrationKind::spin_down)
    throw CalibrationFailed(fmt::format("{} offers no {} calibration", client()->address(), calibration_kind_name(kind)));
  progress(CalibrationStep{CalibrationPhase::requested});
  // Control is taken before calibrating_ goes up, so a stop or reset status that arrives during
  // the handshake does not end the spin-down about to start.
  co_await acquire_control();
  // Removes what an earlier run left unread, such as a late success that would otherwise end this
  // one at once.
  spin_down_signals_.clear();
  calibrating_ = true;
  // Clears the flag however the coroutine ends, cancellation included, so that the handlers stop
  // posting.
  struct Ended {
    FtmsTrainerController* controller;
    ~Ended() { controller->calibrating_ = false; }
  } ended{this};

  codec::ftms::SpinDownWindow window;
  std::optional<std::string> refused;
  // A refusal here becomes CalibrationFailed without a second try, unlike in command(). Other
  // errors, such as a broken link, pass through unchanged.
  try {
    window = co_await ftms_.start_spin_down();
  } catch (const protocols::ftms::ProcedureFailed& e) {
    if (not_permitted(e)) has_control_ = false;
    refused = e.what();
  }
  if (refused) throw CalibrationFailed("The trainer refused the spin-down: " + *refused);

  // The procedure's answer supplies the target window, and the last known speed fills the step
  // until a new one is posted.
  CalibrationStep step{CalibrationPhase::speed_up, window.low_kmh, window.high_kmh, last_speed_kmh_};
  progress(step);
  for (;;) {
    const auto signal = co_await spin_down_signals_.next();
    using What = SpinDownSignal::What;
    switch (signal.what) {
      case What::speed:
        // Repeated speeds are not announced: 30.0 twice gives one progress call. The break leaves
        // the switch, and the loop waits for the next signal.
        if (step.speed_kmh == signal.speed_kmh) break;
        step.speed_kmh = signal.speed_kmh;
        progress(step);
        break;
      case What::stop_pedaling:
        step.phase = CalibrationPhase::coast;
        progress(step);
        break;
      // The time may be absent if the status carried none; the calibration still counts as
      // successful.
      case What::success: co_return CalibrationResult{signal.time_ms};
      case What::error: throw CalibrationFailed("The trainer reported a spin-down error");
      case What::ended: throw CalibrationFailed("The trainer ended the spin-down: " + signal.reason);
    }
  }
}

net::awaitable<Json> FtmsTrainerController::get_supported_power_range() {
  // Asks the trainer on each call instead of answering from reads_, so a failed read reaches the
  // caller.
  co_return power_range_json(co_await ftms_.read_supported_power_range());
}

net::awaitable<Json> FtmsTrainerController::get_supported_resistance_range() {
  co_return resistance_range_json(co_await ftms_.read_supported_resistance_level_range());
}

net::awaitable<Json> FtmsTrainerController::get_features() {
  co_return features_json(co_await ftms_.read_fitness_machine_feature());
}

void FtmsTrainerController::on_indoor_bike_data(const codec::ftms::IndoorBikeData& data) {
  if (data.instantaneous_speed) {
    // Kept outside calibrations too, so that a spin-down can open with a speed. A notification
    // without one leaves the last value in place.
    last_speed_kmh_ = data.instantaneous_speed;
    if (calibrating_) spin_down_signals_.post({SpinDownSignal::What::speed, data.instantaneous_speed});
  }
  deliver("FTMS", [&] {
    std::optional<double> power;
    if (data.instantaneous_power) power = static_cast<double>(*data.instantaneous_power);
    TrainerMeasurements m = new_record(data.instantaneous_cadence, power);
    // Values come from this notification alone: a missing speed stays missing in the record, even
    // though last_speed_kmh_ may hold one.
    m.speed = data.instantaneous_speed;
    m.avgSpeed = data.average_speed;
    m.avgCadence = data.average_cadence;
    m.distance = data.total_distance;
    m.resistanceLevel = data.resistance_level;
    m.power = data.instantaneous_power;
    m.avgPower = data.average_power;
    m.totalEnergy = data.total_energy;
    m.energyPerHour = data.energy_per_hour;
    m.energyPerMinute = data.energy_per_minute;
    m.heartRate = data.heart_rate;
    m.metabolicEquivalent = data.metabolic_equivalent;
    m.elapsedTime = data.elapsed_time;
    m.remainingTime = data.remaining_time;
    return m;
  });
}

}  // namespace tavrin::ble::drivers

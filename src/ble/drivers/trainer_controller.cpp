/*
 * Drives one trainer over FTMS or FE-C behind a single set of commands and one record type. The
 * constructor creates the protocol client that fits, and the methods branch on is_ftms(). Commands
 * go out through that client; notifications come back through the handlers set in
 * start_notifications, pass the shared cadence filter and reach the callback. Commands do not take
 * FTMS control themselves, so acquire_control has to come before them; has_control_ remembers that
 * it succeeded. Capabilities are protocol limits until read_capabilities replaces them.
 */
#include "ble/drivers/trainer_controller.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "ble/drivers/trainer_log.h"
#include "core/runtime/errors.h"
#include "core/runtime/task.h"

namespace tavrin::ble {
namespace {

// The controller's defaults for a simulation command, in the FTMS units.
constexpr double default_wind_speed = 0;  // 0.001 m/s
constexpr double default_grade = 0;       // 0.01 %
constexpr double default_crr = 4;         // 0.0001
constexpr double default_cw = 51;         // 0.01 kg/m
// A plain coefficient, unlike the defaults above in FTMS units: set_target_incline passes it to
// the FE-C page unscaled.
constexpr double fec_incline_crr = 0.004;
constexpr double fec_drafting_factor = 1.0;

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t whole(double value) { return std::llround(value); }

// An absent range becomes JSON null rather than an empty object, so a caller can tell that there
// was no value.
Json power_range_json(const std::optional<ftms::PowerRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_power", range->minimum},
              {"maximum_power", range->maximum},
              {"minimum_increment", range->increment}};
}

Json resistance_range_json(const std::optional<ftms::ResistanceRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_level", range->minimum},
              {"maximum_level", range->maximum},
              {"minimum_increment", range->increment}};
}

Json features_json(const std::optional<ftms::Features>& features) {
  if (!features) return nullptr;
  Json out = Json::object();
  // The position of a name in its array is its bit number: a machine mask of 5 (binary 101) makes
  // names 0 and 2 true and the others false. Reordering the arrays would change the meaning of the
  // result.
  for (std::size_t bit = 0; bit < ftms::MACHINE_FEATURE_NAMES.size(); ++bit)
    out[ftms::MACHINE_FEATURE_NAMES[bit]] = ((features->machine >> bit) & 1U) != 0;
  for (std::size_t bit = 0; bit < ftms::TARGET_SETTING_FEATURE_NAMES.size(); ++bit)
    out[ftms::TARGET_SETTING_FEATURE_NAMES[bit]] = ((features->target_setting >> bit) & 1U) != 0;
  return out;
}

// Reads one value into `out`; a failure other than a cancellation leaves
// it absent, and the protocol's limit stands in for it.
template <typename T>
net::awaitable<void> read_into(std::optional<T>& out, net::awaitable<std::optional<T>> read, const char* what,
                               std::string address) {
  try {
    out = co_await std::move(read);
  } catch (const std::exception& e) {
    // Were a cancellation swallowed here, the time limit of run_within would look like one failed
    // read and the next read would start.
    if (runtime::is_cancellation(std::current_exception())) throw;
    trainer_log().warn("Could not read the {} of {}: {}", what, address, e.what());
  }
}

// Runs `body` as a task of its own for at most `limit` (scaled), and says
// whether it ended in time. A cancellation of the caller reaches the task,
// and the caller returns only once the task has ended, so `body` may refer
// to the caller's objects.
net::awaitable<bool> run_within(runtime::Seconds limit, std::string name, runtime::Task::Body body) {
  auto executor = co_await net::this_coro::executor;
  // Shared with the watchdog, which may still hold it after this frame has gone.
  auto timed_out = std::make_shared<bool>(false);
  auto task = runtime::Task::spawn(executor, name, std::move(body));
  runtime::Task::Body time_out = [weak = std::weak_ptr(task), limit,
                                  timed_out](runtime::Task&) -> net::awaitable<void> {
    co_await runtime::sleep_for(limit);
    // The weak pointer keeps the watchdog from prolonging the task's life, and the done() check
    // keeps a task that has already ended from being reported as timed out.
    if (auto task = weak.lock(); task && !task->done()) {
      *timed_out = true;
      task->cancel();
    }
  };
  auto watchdog = runtime::Task::spawn(executor, name + " watchdog", std::move(time_out));
  // Cancels the watchdog on every way out, exceptions included, so it does not sleep on for the
  // rest of the limit.
  struct StopWatchdog {
    std::shared_ptr<runtime::Task> watchdog;
    ~StopWatchdog() { watchdog->cancel(); }
  } stop{watchdog};
  try {
    co_await task->join();
  } catch (const runtime::Cancelled&) {
    // With the flag set, the cancellation is the watchdog's own and becomes a false result;
    // without it, the cancellation came from elsewhere and must go on.
    if (!*timed_out) throw;
  }
  co_return !*timed_out;
}

}  // namespace

// client_ has to be initialised before protocol_, whose initialiser dereferences it.
TrainerController::TrainerController(std::shared_ptr<Client> client, TrainerCallback measurement_callback)
    : client_(std::move(client)),
      measurement_callback_(std::move(measurement_callback)),
      protocol_(detect_protocol(*client_)) {
  // Exactly one of the two clients is created. "power" ends in the throw;
  // create_trainer_controller gives such devices to PowerMeterAdapter instead.
  if (protocol_ == "ftms") ftms_ = std::make_unique<ftms::FtmsClient>(client_);
  else if (protocol_ == "tacx_fec") fec_ = std::make_unique<fec::FecClient>(client_);
  else throw std::runtime_error(fmt::format("A trainer controller cannot drive a {} device", protocol_));
  // With nothing read yet, each mode counts as supported within its field limits and the source is
  // "defaults".
  capabilities_ = is_ftms() ? ftms_capabilities({}) : fec_capabilities(std::nullopt);
  trainer_log().info("TrainerController using protocol: {} for {}", protocol_, client_->address());
}

// The reads run one after another, each filling its own field. If time runs out during the third,
// the features and the power range are kept.
net::awaitable<void> TrainerController::read_ftms_capabilities(std::shared_ptr<FtmsReads> reads) {
  const std::string address = client_->address();
  co_await read_into(reads->features, ftms_->read_fitness_machine_feature(), "Fitness Machine Feature", address);
  co_await read_into(reads->power, ftms_->read_supported_power_range(), "Supported Power Range", address);
  co_await read_into(reads->resistance, ftms_->read_supported_resistance_level_range(),
                     "Supported Resistance Level Range", address);
  co_await read_into(reads->inclination, ftms_->read_supported_inclination_range(), "Supported Inclination Range",
                     address);
}

net::awaitable<void> TrainerController::read_capabilities() {
  // Filled as the answers come, so that what came before the time ran out
  // still counts.
  auto ftms_reads = std::make_shared<FtmsReads>();
  auto fec_page = std::make_shared<std::optional<fec::Capabilities>>();
  // Named: the co_await rule in core/runtime/settle.h.
  runtime::Task::Body body = [this, ftms_reads, fec_page](runtime::Task&) -> net::awaitable<void> {
    if (is_ftms()) co_await read_ftms_capabilities(ftms_reads);
    else co_await read_into(*fec_page, fec_->read_capabilities(), "FE Capabilities page", client_->address());
  };
  const bool in_time =
      co_await run_within(CAPABILITIES_WAIT, "trainer-capabilities " + client_->address(), std::move(body));
  // Runs after a timeout too, with whatever has arrived. A cancellation leaves run_within by
  // exception, so the previous capabilities then stay.
  capabilities_ = is_ftms() ? ftms_capabilities(*ftms_reads) : fec_capabilities(*fec_page);
  if (!in_time)
    trainer_log().warn("Capabilities of {} not read within {:.1f} s", client_->address(), CAPABILITIES_WAIT.count());
  trainer_log().info("Capabilities of {}: {} (ERG {}, resistance {}, slope {})", client_->address(),
                     capabilities_.source == CapabilitySource::device ? "read from the trainer" : "protocol defaults",
                     capabilities_.erg.supported, capabilities_.resistance.supported, capabilities_.slope.supported);
}

net::awaitable<void> TrainerController::start_notifications() {
  if (is_ftms()) {
    // Handlers are set before subscribing, so that the first notification already finds one.
    ftms_->set_indoor_bike_data_handler([this](const ftms::IndoorBikeData& data) { on_indoor_bike_data(data); });
    co_await ftms_->start_indoor_bike_data();
  } else {
    fec_->set_general_fe_handler([this](const fec::GeneralFeData& data) { on_general_fe_data(data); });
    fec_->set_specific_trainer_handler([this](const fec::SpecificTrainerPage& page) { on_specific_trainer_data(page); });
    co_await fec_->start_notifications();
  }
  trainer_log().info("Notifications started ({}) for {}", protocol_, client_->address());
}

net::awaitable<void> TrainerController::run_ftms(net::awaitable<void> procedure) {
  try {
    co_await std::move(procedure);
  } catch (const ftms::ProcedureFailed& e) {
    // Forgetting control makes the next acquire_control run its whole sequence instead of
    // returning at once. The failed command is not repeated, and its error still reaches the
    // caller.
    if (e.result_code() == static_cast<std::uint8_t>(ftms::ResultCode::control_not_permitted)) has_control_ = false;
    throw;
  }
}

net::awaitable<void> TrainerController::acquire_control() {
  if (!is_ftms() || has_control_) co_return;
  ProfileTimer profile("trainer_acquire_control", protocol_, client_->address());
  // The control point answers by indication, so these must be enabled before the first request.
  co_await ftms_->enable_control_point_indications();
  profile.step("indications");
  co_await ftms_->request_control();
  profile.step("request_control");
  co_await ftms_->start_or_resume();
  profile.step("start_or_resume");
  // Set only after all three steps; a failure in any of them leaves it false, and a later call
  // starts again from the indications.
  has_control_ = true;
  trainer_log().info("Acquired FTMS control for {}", client_->address());
  profile.done();
}

// The watts are handed on as given; capabilities_ is not applied here.
net::awaitable<void> TrainerController::set_target_power(int watts) {
  if (is_ftms()) co_await run_ftms(ftms_->set_target_power(watts));
  else co_await fec_->set_target_power(watts);
  trainer_log().debug("Set target power: {} W", watts);
}

// The unit follows the protocol: 50 means level 5.0 over FTMS but 50 % of the maximum resistance
// over FE-C.
net::awaitable<void> TrainerController::set_target_resistance(int level) {
  if (is_ftms()) co_await run_ftms(ftms_->set_target_resistance_level(level));
  else co_await fec_->set_basic_resistance(level);
  trainer_log().debug("Set target resistance: {}", level);
}

// Parameters arrive in FTMS units, so a grade of 250 is 2.5 %. One left out takes its default, not
// the value of the previous call.
net::awaitable<void> TrainerController::set_simulation_params(SimulationParams params) {
  const double wind_speed = params.wind_speed.value_or(default_wind_speed);
  const double grade = params.grade.value_or(default_grade);
  const double crr = params.crr.value_or(default_crr);
  const double cw = params.cw.value_or(default_cw);

  ProfileTimer profile("trainer_set_simulation_params", protocol_, client_->address());
  log_transmit(fmt::format("Sending trainer slope over BLE: protocol={} device={} grade_units={} grade_pct={:.2f}",
                           protocol_, client_->address(), grade, grade * 0.01));
  if (is_ftms()) {
    // FTMS carries all four values in one command, so wind is sent each time here.
    co_await run_ftms(ftms_->set_indoor_bike_simulation_parameters(
        {whole(wind_speed), whole(grade), whole(crr), whole(cw)}));
    profile.step("simulation_parameters");
  } else {
    // FE-C takes percent and a plain coefficient: grade 250 becomes 2.5, and crr 40 becomes 0.004.
    co_await fec_->set_track_resistance({grade * 0.01, crr * 0.0001});
    profile.step("tacx_track_resistance");
    // Wind rarely changes during a ride, so its page goes out only when it
    // does; the memo is set once the trainer has taken the page.
    const fec::WindResistance wind{cw * 0.01, wind_speed * 0.001 * 3.6, fec_drafting_factor};
    // Wind is compared after conversion to kg/m and km/h: cw 51 gives 0.51, and a speed of 2000
    // gives 2 m/s, or 7.2 km/h. Equal inputs give equal products, so an exact comparison is
    // enough.
    if (last_wind_resistance_ != wind) {
      // If this throws, the slope has already gone out, but the memo is unchanged and the next
      // call tries the wind page again.
      co_await fec_->set_wind_resistance(wind);
      last_wind_resistance_ = wind;
      profile.step("tacx_wind_resistance");
    } else {
      profile.note("tacx_wind_skipped unchanged");
    }
  }
  trainer_log().debug("Set simulation params: wind={} grade={} crr={} cw={}", wind_speed, grade, crr, cw);
  profile.done();
}

// The inclination is in tenths of a percent: 25 is 2.5 %. FE-C gets it as a track resistance page,
// the same kind set_simulation_params sends, with a fixed rolling resistance.
net::awaitable<void> TrainerController::set_target_incline(int inclination) {
  if (is_ftms()) co_await run_ftms(ftms_->set_target_inclination(inclination));
  else co_await fec_->set_track_resistance({inclination * 0.1, fec_incline_crr});
  trainer_log().debug("Set target incline: {}", inclination);
}

net::awaitable<void> TrainerController::stop() {
  if (is_ftms()) co_await run_ftms(ftms_->stop_or_pause(ftms::StopOrPause::stop));
  else co_await fec_->set_basic_resistance(0);
  // Reached only if the command succeeded; acquire_control then requests control and starts the
  // trainer anew.
  has_control_ = false;
}

// FE-C gets zero resistance, just as in stop, but has_control_ is kept.
net::awaitable<void> TrainerController::pause() {
  if (is_ftms()) co_await run_ftms(ftms_->stop_or_pause(ftms::StopOrPause::pause));
  else co_await fec_->set_basic_resistance(0);
}

// Over FE-C nothing is sent; only the flag is cleared.
net::awaitable<void> TrainerController::reset() {
  if (is_ftms()) co_await run_ftms(ftms_->reset());
  has_control_ = false;
}

// Completes without sending anything over FE-C.
net::awaitable<void> TrainerController::spin_down() {
  if (is_ftms()) co_await run_ftms(ftms_->spin_down_control(ftms::SpinDown::start));
}

// Asks the trainer on each call instead of using capabilities_, and lets a failed read reach the
// caller, unlike read_into. FE-C gives null, as in the two getters below.
net::awaitable<Json> TrainerController::get_supported_power_range() {
  if (!is_ftms()) co_return nullptr;
  co_return power_range_json(co_await ftms_->read_supported_power_range());
}

net::awaitable<Json> TrainerController::get_supported_resistance_range() {
  if (!is_ftms()) co_return nullptr;
  co_return resistance_range_json(co_await ftms_->read_supported_resistance_level_range());
}

net::awaitable<Json> TrainerController::get_features() {
  if (!is_ftms()) co_return nullptr;
  co_return features_json(co_await ftms_->read_fitness_machine_feature());
}

// A standard exception, including one from the callback, is logged and costs only this record; it
// does not travel back into the FTMS client.
void TrainerController::on_indoor_bike_data(const ftms::IndoorBikeData& data) {
  try {
    TrainerMeasurements m;
    m.ts = create_timestamp();
    m.speed = data.instantaneous_speed;
    m.avgSpeed = data.average_speed;
    std::optional<double> power;
    if (data.instantaneous_power) power = static_cast<double>(*data.instantaneous_power);
    // The filter remembers the previous sample, so it must see each one once and in order.
    m.cadence = cadence_filter_.filter_cadence(data.instantaneous_cadence, power);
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
    measurement_callback_(m);
  } catch (const std::exception& e) {
    trainer_log().error("Error handling FTMS data: {}", e.what());
  }
}

// Only stored: a record goes out when the next specific trainer page arrives.
void TrainerController::on_general_fe_data(const fec::GeneralFeData& data) { last_general_fe_ = data; }

void TrainerController::on_specific_trainer_data(const fec::SpecificTrainerPage& page) {
  try {
    TrainerMeasurements m;
    m.ts = create_timestamp();
    m.power = page.instantaneous_power;
    std::optional<double> cadence, power;
    if (page.instantaneous_cadence) cadence = static_cast<double>(*page.instantaneous_cadence);
    if (page.instantaneous_power) power = static_cast<double>(*page.instantaneous_power);
    m.cadence = cadence_filter_.filter_cadence(cadence, power);
    // These values may be older than the power beside them. Before the first general page they
    // stay unset.
    if (last_general_fe_) {
      m.speed = last_general_fe_->speed;
      m.distance = last_general_fe_->distance;
      m.heartRate = last_general_fe_->heart_rate;
      // Drops the fraction, so 12.75 becomes 12.
      m.elapsedTime = static_cast<std::int64_t>(std::trunc(last_general_fe_->elapsed_time));
    }
    measurement_callback_(m);
  } catch (const std::exception& e) {
    trainer_log().error("Error handling FE-C data: {}", e.what());
  }
}

}  // namespace tavrin::ble

/*
 * Simulates a trainer and a heart rate sensor that send made-up records to a callback at a fixed
 * spacing. start_notifications spawns a task that calls emit until running_ is cleared or the
 * object is gone, and stop cancels that task and waits for its end. The trainer derives each
 * record from one power formula over the time since its start, and a linked FakeHRM uses the same
 * formula for its heart rate. Of the control calls, set_target_power and reset change what is
 * emitted; the others are logged, stored or do nothing.
 */
#include "ble/simulated/fake_trainer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/logging_setup.h"

namespace tavrin::ble::simulated {
namespace {

constexpr const char* LOG_CHANNEL = "tavrin.ble.fake_trainer";

// `value` is the text that parse_fake_trainer_mode accepts, `qualified` the form that goes into
// the log.
struct ModeName {
  FakeTrainerMode mode;
  std::string_view value;
  std::string_view qualified;
};

// Needs one row for each FakeTrainerMode: name_of uses the row it finds without checking for the
// end of the table.
constexpr ModeName MODE_NAMES[] = {
    {FakeTrainerMode::STEADY_STATE, "steady_state", "FakeTrainerMode.STEADY_STATE"},
    {FakeTrainerMode::SINE_WAVE, "sine_wave", "FakeTrainerMode.SINE_WAVE"},
    {FakeTrainerMode::RAMP, "ramp", "FakeTrainerMode.RAMP"},
    {FakeTrainerMode::INTERVAL, "interval", "FakeTrainerMode.INTERVAL"},
};

const ModeName& name_of(FakeTrainerMode mode) {
  return *std::find_if(std::begin(MODE_NAMES), std::end(MODE_NAMES),
                       [mode](const ModeName& name) { return name.mode == mode; });
}

// Half-to-even at `digits` decimals, decided on the exact binary value (the
// way a correctly rounded decimal conversion does it), so that 86.5 gives 86
// and 0.35, which is stored just below .35, gives 0.3.
double round_half_even(double value, int digits) {
  if (digits == 0) return std::nearbyint(value);  // the default rounding mode is to-nearest-even
  char text[64];
  // Multiplying by 10 and rounding would not do: 0.35 * 10 is exactly 3.5 in a double and would
  // end as 0.4. The decimal conversion sees the stored value, slightly below .35, and writes 0.3.
  const auto written = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed, digits);
  // from_chars leaves its target alone when it fails, so the unrounded value is then returned.
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// Halves go to the even neighbour here too: 2.5 gives 2 and 3.5 gives 4.
std::int64_t round_to_integer(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// Calls `emit` now and then once per interval, until it answers false. The
// time spent emitting adds to the spacing: no catch-up.
net::awaitable<void> emit_every(double interval_s, std::function<bool()> emit) {
  while (emit()) co_await runtime::sleep_for(runtime::Seconds(interval_s));
}

// A failing callback costs that one record: the simulated device goes on,
// as a real one would, and its stop still ends quietly.
template <typename Record>
void deliver(const std::function<void(const Record&)>& callback, const Record& record, const char* device) {
  // An empty callback throws std::bad_function_call, which is a std::exception as well, so it
  // costs an error line per record and does not end the emit loop.
  try {
    callback(record);
  } catch (const std::exception& e) {
    logging::channel(LOG_CHANNEL)->error("{} measurement callback failed: {}", device, e.what());
  }
}

// Cancels an emit task and waits until it has ended; its cancellation is
// the expected outcome, not a failure. Callers pass a named pointer (the
// co_await rule in core/runtime/settle.h).
net::awaitable<void> end_task(std::shared_ptr<runtime::Task> task) {
  // Lets stop be called before any start, or twice.
  if (!task) co_return;
  task->cancel();
  // cancel() asks for the end; this wait is what makes sure that no further record follows once
  // stop has returned.
  co_await task->wait();
}

// The value as Python writes a string's repr: quoted, with control
// characters escaped. A NUL written as is would end the message wherever it
// is read as a C string (an exception's what()).
std::string repr(std::string_view value) {
  // Double quotes are used only when the text has a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes stay outside and those inside get a backslash.
  const char quote = value.find('\'') != std::string_view::npos && value.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : value) {
    // char may be signed, and a byte from 0x80 up would then be negative and pass for a control
    // character. As unsigned, the bytes of UTF-8 text are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) out += {'\\', c};
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
    else out += c;
  }
  return out + quote;
}

}  // namespace

// The match is exact and case-sensitive, on the short form: "ramp" is accepted, "RAMP" and
// "FakeTrainerMode.RAMP" are not.
FakeTrainerMode parse_fake_trainer_mode(std::string_view value) {
  for (const auto& name : MODE_NAMES)
    if (name.value == value) return name.mode;
  throw std::invalid_argument(fmt::format("{} is not a valid FakeTrainerMode", repr(value)));
}

std::string_view qualified_name(FakeTrainerMode mode) { return name_of(mode).qualified; }

// --- FakeTrainer ---

FakeTrainer::FakeTrainer(net::any_io_executor loop, MeasurementCallback callback, FakeTrainerOptions options)
    : loop_(std::move(loop)), callback_(std::move(callback)), options_(std::move(options)) {}

net::awaitable<void> FakeTrainer::start_notifications() {
  // A second emit task would run on out of stop's reach.
  if (task_) co_return;
  // Set before the task is spawned, since the first emit already tests it.
  running_ = true;
  // Elapsed time begins at zero with each start, while distance_m_ goes on from where it stood
  // until reset is called.
  start_time_ = options_.clock();
  // The trainer must be owned by a shared_ptr, or shared_from_this throws. The task holds it
  // weakly so that a running task does not keep the trainer alive.
  std::weak_ptr<FakeTrainer> weak = shared_from_this();
  task_ = runtime::Task::spawn(loop_, "fake-trainer-emit", [weak, interval = interval_s()](runtime::Task&) {
    return emit_every(interval, [weak] {
      // Locked anew for each record and released before the sleep: the trainer cannot vanish
      // during its own callback, and once its last owner is gone the next round ends the loop.
      auto self = weak.lock();
      return self && self->emit();
    });
  });
  logging::channel(LOG_CHANNEL)->info("FakeTrainer started in mode {}", qualified_name(options_.mode));
}

net::awaitable<void> FakeTrainer::stop() {
  // Cleared first, so that an emit which still gets its turn answers false and sends nothing.
  running_ = false;
  // task_ is emptied before the first suspension, so a second stop that comes in meanwhile finds
  // nothing to cancel.
  auto task = std::exchange(task_, nullptr);  // named: see end_task
  co_await end_task(std::move(task));
  logging::channel(LOG_CHANNEL)->info("FakeTrainer stopped");
}

bool FakeTrainer::emit() {
  if (!running_) return false;
  deliver(callback_, next_record(), "FakeTrainer");
  return true;
}

double FakeTrainer::elapsed() const { return options_.clock() - start_time_; }

// Depends on the options and the given time alone and changes no state, so FakeHRM can call it
// between two records without disturbing the trainer.
double FakeTrainer::compute_power(double elapsed_s) const {
  const auto& o = options_;
  double power = 0.0;
  switch (o.mode) {
    case FakeTrainerMode::STEADY_STATE:
      power = o.steady_power;
      break;
    case FakeTrainerMode::SINE_WAVE: {
      // With sine_min 100 and sine_max 200 the middle is 150 and the swing 50: 150 W at the start,
      // 200 W after a quarter of the period, 100 W after three quarters.
      const double mid = (o.sine_min + o.sine_max) / 2;
      const double amp = (o.sine_max - o.sine_min) / 2;
      power = mid + amp * std::sin(2 * std::numbers::pi * elapsed_s / o.sine_period_s);
      break;
    }
    case FakeTrainerMode::RAMP:
      // From 100 to 300 W over 600 s, second 150 gives 100 + 200 * 0.25 = 150 W. The cap at 1.0
      // holds the end power once the ramp is over.
      power = o.ramp_start + (o.ramp_end - o.ramp_start) * std::min(elapsed_s / o.ramp_duration_s, 1.0);
      break;
    case FakeTrainerMode::INTERVAL:
      // Each cycle begins with work. With 60 s of work and 30 s of rest, second 75 falls into the
      // rest, and second 95 is 5 s into the next work phase.
      power = std::fmod(elapsed_s, o.interval_work_s + o.interval_rest_s) < o.interval_work_s ? o.interval_high
                                                                                               : o.interval_low;
      break;
  }
  // Options that lead below zero, such as a negative steady power, give 0 W.
  return std::max(power, 0.0);
}

TrainerMeasurements FakeTrainer::next_record() {
  const double elapsed_s = elapsed();
  const double power = compute_power(elapsed_s);
  // One more rpm per 100 W, at most five: 250 W gives 87.5, which the record rounds to 88, and
  // from 500 W on it stays at 90.
  const double cadence = 85 + std::min(power / 500 * 5, 5.0);
  const double speed = power / 30;
  // The nominal interval, not the time really passed: the first record
  // already counts one.
  distance_m_ += speed / 3.6 * interval_s();

  TrainerMeasurements record;
  record.ts = create_timestamp();
  // Rounding is left to the record. distance_m_ keeps its fractions, so the small steps of single
  // records are not lost from the total.
  record.speed = round_half_even(speed, 1);
  record.cadence = round_half_even(cadence, 0);
  record.power = round_to_integer(power);
  record.distance = round_to_integer(distance_m_);
  record.elapsedTime = round_to_integer(elapsed_s);
  return record;
}

std::optional<Json> FakeTrainer::simulation_params_log() const {
  Json entries = Json::array();
  // Works on a copy of the entries, so log_mutex_ is not held while the JSON is built. With
  // nothing logged the result is an empty array, not nullopt.
  for (const auto& entry : simulation_params_entries()) {
    entries.push_back({{"timestamp", entry.timestamp},
                       {"wind_mps", entry.wind_mps},
                       {"grade_pct", entry.grade_pct},
                       {"crr", entry.crr},
                       {"cw", entry.cw}});
  }
  return entries;
}

std::vector<SimulationParamsLog> FakeTrainer::simulation_params_entries() const {
  // Returns a copy made under the lock, because set_simulation_params may append, and so move the
  // entries, while the caller reads.
  std::lock_guard lock(log_mutex_);
  return params_log_;
}

drivers::TrainerCapabilities FakeTrainer::capabilities() const {
  drivers::TrainerCapabilities c;
  c.protocol = drivers::TrainerProtocol::simulated;
  c.source = drivers::CapabilitySource::device;
  // The 0 to 2000 and 0 to 100 limits appear again in get_supported_power_range and
  // get_supported_resistance_range and must be kept equal to those.
  c.erg = {true, 0.0, 2000.0, 1.0};
  c.resistance = {true, 0.0, 100.0, 1.0};
  c.slope = {true, -20.0, 20.0, 0.01};
  return c;
}

net::awaitable<void> FakeTrainer::acquire_control() { co_return; }

net::awaitable<void> FakeTrainer::set_target_power(int watts) {
  // The mode is not switched, so the new power shows up in the records only in steady state. It
  // takes effect with the next record, without any ramp.
  options_.steady_power = watts;
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer set_target_power: {:.0f} W", static_cast<double>(watts));
  co_return;
}

// Logged only: no formula here uses a resistance level, so the records do not change.
net::awaitable<void> FakeTrainer::set_target_resistance(int level) {
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer set_target_resistance: {:.1f}", static_cast<double>(level));
  co_return;
}

net::awaitable<void> FakeTrainer::set_simulation_params(drivers::SimulationParams params) {
  // Values the caller left out are stored as these defaults, so an entry does not show whether a
  // value was sent or filled in. The parameters are kept for inspection and do not enter the power
  // or speed formulas.
  const SimulationParamsLog entry{options_.clock(), params.wind_speed.value_or(0.0), params.grade.value_or(0.0),
                                  params.crr.value_or(0.005), params.cw.value_or(0.35)};
  {
    // The lock covers the append alone; the log line below reads the local entry and needs none.
    std::lock_guard lock(log_mutex_);
    params_log_.push_back(entry);
  }
  logging::channel(LOG_CHANNEL)
      ->debug("FakeTrainer set_simulation_params: grade={:.2f} crr={:.4f} cw={:.3f}", entry.grade_pct, entry.crr,
              entry.cw);
  co_return;
}

net::awaitable<void> FakeTrainer::set_target_incline(int inclination) {
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer set_target_incline: {:.2f}%", static_cast<double>(inclination));
  co_return;
}

// Records keep coming during a pause, and time and distance run on.
net::awaitable<void> FakeTrainer::pause() {
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer pause");
  co_return;
}

net::awaitable<void> FakeTrainer::reset() {
  // Puts the distance back to zero. The start time, the target power and the logged parameters
  // stay as they are.
  distance_m_ = 0.0;
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer reset");
  co_return;
}

net::awaitable<void> FakeTrainer::spin_down() {
  logging::channel(LOG_CHANNEL)->debug("FakeTrainer spin_down");
  co_return;
}

net::awaitable<Json> FakeTrainer::get_supported_power_range() { co_return Json::array({0.0, 2000.0}); }

net::awaitable<Json> FakeTrainer::get_supported_resistance_range() { co_return Json::array({0.0, 100.0}); }

net::awaitable<Json> FakeTrainer::get_features() { co_return Json{{"power_target", true}, {"simulation", true}}; }

// --- FakeHRM ---

FakeHRM::FakeHRM(net::any_io_executor loop, MeasurementCallback callback, int base_hr,
                 std::shared_ptr<FakeTrainer> linked_trainer, double emit_hz)
    : loop_(std::move(loop)),
      callback_(std::move(callback)),
      base_hr_(base_hr),
      linked_trainer_(linked_trainer),
      emit_hz_(emit_hz) {}

net::awaitable<void> FakeHRM::start_notifications() {
  // As with the trainer, a second task would be out of stop's reach.
  if (task_) co_return;
  running_ = true;
  std::weak_ptr<FakeHRM> weak = shared_from_this();
  // The spacing is the inverse of the rate, fixed when the task starts: an emit_hz_ of 4 gives
  // 0.25 s. The rate must be above zero for that.
  task_ = runtime::Task::spawn(loop_, "fake-hrm-emit", [weak, interval = 1.0 / emit_hz_](runtime::Task&) {
    return emit_every(interval, [weak] {
      auto self = weak.lock();
      return self && self->emit();
    });
  });
}

net::awaitable<void> FakeHRM::stop() {
  // The same order as in FakeTrainer::stop: flag first, then take the task out, then wait for its
  // end.
  running_ = false;
  auto task = std::exchange(task_, nullptr);
  co_await end_task(std::move(task));
}

// With a linked trainer that is emitting, 200 W gives 80 + 40 = 120 bpm, and the fraction is cut
// off: 253 W gives 130.6 and so 130. Without one, or once it has stopped or is gone, the result is
// base_hr_. The link is weak, so the sensor does not keep the trainer alive.
std::int64_t FakeHRM::current_heart_rate() const {
  // The trainer's power now, by its formula, not its last record.
  if (auto trainer = linked_trainer_.lock(); trainer && trainer->emitting())
    return static_cast<std::int64_t>(80 + trainer->compute_power(trainer->elapsed()) * 0.2);
  return base_hr_;
}

bool FakeHRM::emit() {
  if (!running_) return false;
  HrmMeasurements record;
  record.ts = create_timestamp();
  record.heartRate = current_heart_rate();
  // Skin contact is reported in each record; losing it is not simulated.
  record.contactDetected = true;
  deliver(callback_, record, "FakeHRM");
  return true;
}

}  // namespace tavrin::ble::simulated

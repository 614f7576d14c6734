#include "ride/ride_control.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/runtime/settle.h"
#include "storage/devices.h"

namespace tavrin::ride {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::channel("tavrin.ride");
  return log;
}

// The largest value a command is built from; beyond it no trainer takes it
// and an int would not hold it.
constexpr double MAX_COMMAND_VALUE = 1e6;

int whole_units(double units, const char* what) {
  if (!std::isfinite(units) || std::fabs(units) > MAX_COMMAND_VALUE)
    throw std::invalid_argument(fmt::format("{} out of range: {}", what, units));
  return static_cast<int>(units);
}

// Counts a command among a trainer's slot waiters until it has sent.
class SlotHold {
 public:
  explicit SlotHold(int& waiters) : waiters_(waiters) { ++waiters_; }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { --waiters_; }

 private:
  int& waiters_;
};

}  // namespace

RideControl::RideControl(ble::manager::BLEDeviceManager& manager) : manager_(manager), sources_(manager) {
  manager_.set_measurement_observer(
      [this](const std::string& device_id, const Measurement& record) { on_record(device_id, record); });
  manager_.set_restore_intent([this](const std::string& device_id) { return restore(device_id); });
}

RideControl::~RideControl() {
  manager_.set_measurement_observer({});
  manager_.set_restore_intent({});
  // On the loop, after any record or restore already under way: nothing of
  // this object runs there afterwards.
  std::function<net::awaitable<void>()> end_pumps = [this]() -> net::awaitable<void> {
    for (auto& [id, state] : trainers_) {
      if (!state.pump) continue;
      const auto pump = state.pump;
      pump->cancel();
      co_await pump->wait();
    }
  };
  try {
    manager_.run_ble<void>(std::move(end_pumps), 5.0);
  } catch (const std::exception& e) {
    logger()->warn("Ride tasks did not end: {}", e.what());
  }
}

RideSettings RideControl::settings(const std::string& device_id) const {
  const auto saved = manager_.storage().view();
  const auto* row = saved->device(device_id, device_type_name(DeviceType::trainer));
  if (!row || !row->settings.is_object()) return {};
  const auto stored = row->settings.find(STORE_KEY);
  return stored == row->settings.end() ? RideSettings{} : settings_from_stored(*stored);
}

RideControl::Trainer& RideControl::trainer(const std::string& device_id) {
  auto [found, made] = trainers_.try_emplace(device_id);
  if (made) {
    configure(device_id, found->second);
    found->second.gears = gears(device_id);
  }
  return found->second;
}

void RideControl::configure(const std::string& device_id, Trainer& state) {
  state.settings = settings(device_id);
  const auto capabilities = manager_.trainer_capabilities(device_id);
  state.erg.configure(state.settings, capabilities ? capabilities->erg.min : std::nullopt);
  state.grade.configure(state.settings);
}

bool RideControl::let_go(const std::string& device_id) const {
  // The manager keeps the target of a trainer on a radio link until the
  // rider lets it go; the simulated trainer keeps none.
  const auto capabilities = manager_.trainer_capabilities(device_id);
  const bool holds_targets = capabilities && (capabilities->protocol == ble::drivers::TrainerProtocol::ftms ||
                                              capabilities->protocol == ble::drivers::TrainerProtocol::fec);
  return holds_targets && !manager_.trainer_target(device_id);
}

ble::drivers::SimulationParams RideControl::physics(const Trainer& state) const {
  // A value at its default is left to the driver, which sends the same
  // bytes as before any setting existed.
  const RideSettings defaults;
  const auto& s = state.settings;
  ble::drivers::SimulationParams params;
  if (s.wind_speed_mps != defaults.wind_speed_mps) params.wind_speed = std::lround(s.wind_speed_mps * 1000);
  if (s.crr != defaults.crr) params.crr = std::lround(s.crr * 10000);
  if (s.cw_kg_m != defaults.cw_kg_m) params.cw = std::lround(s.cw_kg_m * 100);
  if (s.rider_mass_kg != defaults.rider_mass_kg || s.bike_mass_kg != defaults.bike_mass_kg ||
      s.wheel_diameter_m != defaults.wheel_diameter_m || s.gear_ratio != defaults.gear_ratio) {
    ble::codec::fec::UserConfiguration user;
    user.user_weight = s.rider_mass_kg;
    user.bike_weight = s.bike_mass_kg;
    user.wheel_diameter = s.wheel_diameter_m;
    // Below the smallest ratio the page carries, the ratio is not told.
    if (s.gear_ratio >= 0.03) user.gear_ratio = s.gear_ratio;
    params.user = user;
  }
  return params;
}

std::optional<RideControl::Wanted> RideControl::wanted(const std::string& device_id, Trainer& state, double now) const {
  if (state.mode == ble::drivers::TrainerMode::erg) {
    if (const auto watts = state.erg.commanded(now)) return Wanted{ble::drivers::TrainerMode::erg, *watts};
  }
  if (state.mode == ble::drivers::TrainerMode::slope) {
    const auto sent = state.grade.sent();
    if (!sent) return std::nullopt;
    if (state.gears.index)
      return Wanted{ble::drivers::TrainerMode::slope, whole_units(std::round(gear_grade(device_id, state, *sent, now) * 100), "Grade")};
    // A grade passed through truncates to its hundredths as it always has;
    // a shaped one is rounded to the nearest.
    const double units = *sent == *state.grade.road() ? std::trunc(*sent * 100) : std::round(*sent * 100);
    return Wanted{ble::drivers::TrainerMode::slope, whole_units(units, "Grade")};
  }
  return std::nullopt;
}

net::awaitable<ble::manager::TrainerCommandResult> RideControl::send(std::string device_id, Wanted wanted) {
  auto& state = trainer(device_id);
  const auto extra = wanted.mode == ble::drivers::TrainerMode::slope ? physics(state) : ble::drivers::SimulationParams{};
  const auto result = co_await manager_.command_trainer_units(device_id, wanted.mode, wanted.units, extra);
  state.last_sent = std::pair{wanted.units, wanted.mode};
  state.last_send_s = runtime::loop_time();
  co_return result;
}

net::awaitable<void> RideControl::wait_for_send_slot(Trainer& state) {
  const double now = runtime::loop_time();
  double slot = state.last_send_s ? *state.last_send_s + SEND_INTERVAL_S : now;
  if (state.slot_waiters > 1) slot = std::max(slot, state.held_slot_s + SEND_INTERVAL_S);
  state.held_slot_s = slot;
  // The send ahead of this one may end after its slot: the interval runs
  // from its end, as it does for the pump's.
  const auto due = [&state, slot] {
    return state.last_send_s ? std::max(slot, *state.last_send_s + SEND_INTERVAL_S) : slot;
  };
  for (double left = slot - now; left > 0; left = due() - runtime::loop_time())
    co_await runtime::sleep_for(runtime::Seconds(left));
}

bool RideControl::moving(const Trainer& state, double now) const {
  if (state.mode == ble::drivers::TrainerMode::erg) return state.erg.moving(now);
  // A gear's grade follows the cadence.
  if (state.mode == ble::drivers::TrainerMode::slope) return state.grade.moving() || state.gears.index;
  return false;
}

net::awaitable<ble::manager::TrainerCommandResult> RideControl::command(std::string device_id, ble::drivers::TrainerMode mode,
                                                           double value, std::optional<double> ramp_s) {
  const bool known = trainers_.contains(device_id);
  auto& state = trainer(device_id);
  configure(device_id, state);
  if (let_go(device_id)) {
    // The rider disconnected it since: what it was asked for before is gone.
    state.erg.clear();
    state.grade.clear();
    state.last_sent.reset();
  }
  const auto before = std::tuple{state.mode, state.erg, state.grade};
  const auto generation = ++state.commands;
  const double now = runtime::loop_time();
  switch (mode) {
    case ble::drivers::TrainerMode::erg:
      state.erg.set_target(whole_units(std::trunc(value), "Power value"), ramp_s.value_or(state.settings.erg_ramp_s),
                           now);
      state.grade.clear();
      break;
    case ble::drivers::TrainerMode::slope:
      whole_units(value * 100, "Grade");
      state.grade.set_road(value, now);
      state.erg.clear();
      break;
    case ble::drivers::TrainerMode::resistance:
      state.erg.clear();
      state.grade.clear();
      break;
  }
  state.mode = mode;
  ble::manager::TrainerCommandResult result;
  const auto first_send = [&]() -> net::awaitable<void> {
    if (mode == ble::drivers::TrainerMode::resistance) {
      result = co_await manager_.command_trainer(device_id, mode, value);
      co_return;
    }
    const auto want = wanted(device_id, state, now);
    if (!want) co_return;
    // A trainer without a driver is sent to at once, so that the manager
    // answers for it (or waits for it).
    if (!moving(state, now) || !manager_.controller(device_id)) {
      result = co_await send(device_id, *want);
      co_return;
    }
    // While the commanded value moves, commands keep their spacing: this one
    // takes the next slot and answers for what it sent there, the value the
    // intent wants by then.
    const SlotHold hold(state.slot_waiters);
    co_await wait_for_send_slot(state);
    if (const auto due = wanted(device_id, state, runtime::loop_time())) result = co_await send(device_id, *due);
  };
  const auto settled = co_await runtime::settle(first_send());
  if (settled.failed()) {
    // A command taken after this one while it waited for its slot is the
    // intent now: the failure is this command's answer and undoes nothing.
    // A command still waiting holds on to the trainer's state; the pump may
    // have shown the new intent meanwhile.
    const bool newest = state.commands == generation;
    if (newest && (known || state.slot_waiters)) {
      std::tie(state.mode, state.erg, state.grade) = before;
      publish(device_id, state);
    } else if (newest) {
      trainers_.erase(device_id);
    }
    std::rethrow_exception(settled.failure);
  }
  publish(device_id, state);
  start_pump(device_id);
  co_return result;
}

net::awaitable<void> RideControl::settings_changed(std::string device_id) {
  auto& state = trainer(device_id);
  configure(device_id, state);
  publish(device_id, state);
  start_pump(device_id);
  // A slope takes new physics at once.
  if (state.mode == ble::drivers::TrainerMode::slope) {
    if (const auto want = wanted(device_id, state, runtime::loop_time())) co_await send(device_id, *want);
  }
}

void RideControl::start_pump(const std::string& device_id) {
  auto& state = trainer(device_id);
  if ((state.pump && !state.pump->done()) || !moving(state, runtime::loop_time())) return;
  runtime::Task::Body body = [this, device_id](runtime::Task&) { return pump(device_id); };
  state.pump = runtime::Task::spawn(manager_.executor(), "ride-" + device_id, std::move(body));
}

net::awaitable<void> RideControl::pump(std::string device_id) {
  auto& state = trainer(device_id);
  while (true) {
    co_await runtime::sleep_for(runtime::Seconds(SEND_INTERVAL_S));
    double now = runtime::loop_time();
    state.erg.tick(now);
    state.grade.tick(now);
    const auto want = wanted(device_id, state, now);
    if (want && state.last_sent != std::pair{want->units, want->mode} && !state.shift_sending &&
        !state.slot_waiters) {
      ble::manager::TrainerCommandResult ignored;
      const auto sent = co_await runtime::settle(send(device_id, *want), ignored);
      if (sent.stopped) std::rethrow_exception(sent.failure);
      // The link may be down: the restore sends the intent when it is back.
      if (sent.failed()) logger()->debug("Ride command for {} not sent", device_id);
    }
    publish(device_id, state);
    if (!moving(state, runtime::loop_time())) co_return;
  }
}

std::optional<double> RideControl::rider_cadence(double now) const {
  if (const auto cadence = sources_.current(Metric::cadence, now)) return cadence->value;
  return std::nullopt;
}

void RideControl::on_record(const std::string& device_id, const Measurement& record) {
  sources_.observe(device_id, record);
  const double now = runtime::loop_time();
  const auto rpm = rider_cadence(now);
  for (auto& [id, state] : trainers_) {
    if (state.mode != ble::drivers::TrainerMode::erg) continue;
    const auto guard = state.erg.guard();
    state.erg.observe_cadence(rpm, now);
    if (state.erg.guard() == guard) continue;
    publish(id, state);
    start_pump(id);
  }
}

std::optional<ble::manager::TrainerTarget> RideControl::restore(const std::string& device_id) {
  const auto found = trainers_.find(device_id);
  if (found == trainers_.end() || !found->second.mode || found->second.mode == ble::drivers::TrainerMode::resistance)
    return std::nullopt;
  auto& state = found->second;
  const double now = runtime::loop_time();
  state.erg.reconnected(now);
  const auto want = wanted(device_id, state, now);
  if (!want) return std::nullopt;
  state.last_sent = std::pair{want->units, want->mode};
  state.last_send_s = now;
  publish(device_id, state);
  start_pump(device_id);
  if (want->mode == ble::drivers::TrainerMode::slope) return ble::manager::TrainerTarget{want->mode, want->units / 100.0, physics(state)};
  return ble::manager::TrainerTarget{want->mode, static_cast<double>(want->units), {}};
}

void RideControl::publish(const std::string& device_id, Trainer& state) {
  const double now = runtime::loop_time();
  ControlState control;
  if (state.mode) control.mode = ble::drivers::mode_name(*state.mode);
  control.requested_w = state.erg.requested();
  // What the trainer was last sent, once it has been: the ramp may have
  // moved on meanwhile.
  control.commanded_w = state.last_sent && state.last_sent->second == ble::drivers::TrainerMode::erg && state.erg.requested()
                            ? std::optional<int>(state.last_sent->first)
                            : state.erg.commanded(now);
  control.guard = state.erg.guard();
  if (state.erg.ramping(now)) control.ramp = state.erg.ramp();
  control.road_grade_pct = state.grade.road();
  control.sent_grade_pct = state.grade.sent();
  if (state.gears.index) {
    const int count = static_cast<int>(state.gears.ratios.size());
    control.gear = Gear{*state.gears.index, count, state.gears.ratios[*state.gears.index], std::nullopt};
    if (state.last_sent && state.last_sent->second == ble::drivers::TrainerMode::slope)
      control.gear->trainer_grade_pct = state.last_sent->first / 100.0;
  }
  control.clock_s = now;
  if (control.guard != state.logged_guard) {
    logger()->info("Low-cadence guard {} on {} (target {} W, commanded {} W)", guard_state_name(control.guard),
                   device_id, control.requested_w.value_or(0), control.commanded_w.value_or(0));
    state.logged_guard = control.guard;
  }
  {
    std::lock_guard lock(mutex_);
    auto [held, made] = states_.try_emplace(device_id, control);
    if (!made && held->second.same_as(control)) return;
    held->second = control;
  }
  if (listener_) listener_(device_id, control);
}

std::optional<ControlState> RideControl::control(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  if (const auto found = states_.find(device_id); found != states_.end()) return found->second;
  return std::nullopt;
}

}  // namespace tavrin::ride

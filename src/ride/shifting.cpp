// Virtual shifting: the gear is part of the rider's intent, and what it
// asks of the trainer goes out through the same sends as every command.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/runtime/settle.h"
#include "ride/ride_control.h"
#include "ride/virtual_gear.h"
#include "storage/devices.h"

namespace tavrin::ride {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::channel("tavrin.ride");
  return log;
}

std::vector<storage::StoreChange> gears_change(const std::string& device_id, const GearSettings& gears) {
  return {storage::MergeSettings{device_id, Json{{GEARS_STORE_KEY, gears_to_json(gears)}},
                        std::string(device_type_name(DeviceType::trainer))}};
}

// The level a gear maps to on a trainer that takes resistance but no
// simulation: the table spread evenly over the trainer's range, easiest
// gear at its least.
std::optional<double> resistance_level(const std::optional<ble::drivers::TrainerCapabilities>& capabilities, int index,
                                       int count) {
  if (!capabilities || capabilities->slope.supported || !capabilities->resistance.supported) return std::nullopt;
  const auto& range = capabilities->resistance;
  if (!range.min || !range.max) return std::nullopt;
  const double share = count > 1 ? static_cast<double>(index) / (count - 1) : 0.0;
  return std::round(*range.min + share * (*range.max - *range.min));
}

}  // namespace

GearSettings RideControl::gears(const std::string& device_id) const {
  const auto saved = manager_.storage().view();
  const auto* row = saved->device(device_id, device_type_name(DeviceType::trainer));
  if (!row || !row->settings.is_object()) return default_gears();
  const auto stored = row->settings.find(GEARS_STORE_KEY);
  return stored == row->settings.end() ? default_gears() : gears_from_stored(*stored);
}

double RideControl::gear_grade(const std::string& device_id, const Trainer& state, double road_pct,
                               double now) const {
  const auto& s = state.settings;
  const auto& g = state.gears;
  // An FE-C trainer rides on the rider's mass (the driver tells it); FTMS
  // carries none, so the trainer keeps the standard one.
  const auto capabilities = manager_.trainer_capabilities(device_id);
  const bool told_mass = capabilities && capabilities->protocol == ble::drivers::TrainerProtocol::fec;
  const double mass = s.rider_mass_kg + s.bike_mass_kg;
  const GearRide ride{state.cadence.current(now),
                      g.ratios[*g.index],
                      g.real_ratio,
                      g.wheel_circumference_m,
                      Road{.grade_pct = road_pct, .crr = s.crr, .cw_kg_per_m = s.cw_kg_m, .head_wind_mps = s.wind_speed_mps},
                      mass,
                      told_mass ? mass : STANDARD_TOTAL_MASS_KG};
  return gear_grade_pct(ride);
}

net::awaitable<void> RideControl::store_gears(std::string device_id) {
  // Queued in order and shown in the view at once: the last shift of a
  // burst is what lands. Awaited after the command has gone, so that the
  // trainer never waits for the file.
  auto change = gears_change(device_id, trainer(device_id).gears);
  co_await manager_.storage().commit(std::move(change));
}

net::awaitable<void> RideControl::send_shift(std::string device_id) {
  auto& state = trainer(device_id);
  if (state.shift_sending) co_return;
  state.shift_sending = true;
  std::exception_ptr failure;
  while (true) {
    const auto want = wanted(device_id, state, runtime::loop_time());
    if (!want || state.last_sent == std::pair{want->units, want->mode}) break;
    ble::manager::TrainerCommandResult ignored;
    const auto sent = co_await runtime::settle(send(device_id, *want), ignored);
    if (sent.stopped) {
      state.shift_sending = false;
      std::rethrow_exception(sent.failure);
    }
    if (sent.failed()) {
      failure = sent.failure;
      break;
    }
  }
  state.shift_sending = false;
  publish(device_id, state);
  if (failure) std::rethrow_exception(failure);
}

net::awaitable<GearSettings> RideControl::shift(std::string device_id, GearShift change) {
  if (!manager_.controller(device_id))
    throw std::runtime_error("Trainer " + device_id + " not connected / not ready");
  auto& state = trainer(device_id);
  configure(device_id, state);
  auto& gears = state.gears;
  const int count = static_cast<int>(gears.ratios.size());
  const int from = gears.index.value_or(closest_gear(gears));
  const int to = change.index ? std::clamp(*change.index, 0, count - 1) : shifted(from, change.delta, count);
  const double now = runtime::loop_time();
  if (state.mode != ble::drivers::TrainerMode::erg) {
    if (const auto level = resistance_level(manager_.trainer_capabilities(device_id), to, count)) {
      state.erg.clear();
      state.grade.clear();
      state.mode = ble::drivers::TrainerMode::resistance;
      gears.index = to;
      publish(device_id, state);
      co_await manager_.command_trainer(device_id, ble::drivers::TrainerMode::resistance, *level);
      co_await store_gears(device_id);
      co_return gears;
    }
  }
  if (state.mode == ble::drivers::TrainerMode::erg) {
    // The trainer holds the watts; a step per gear only when asked for.
    if (gears.index && gears.erg_step_w > 0 && state.erg.requested()) {
      const double target = *state.erg.requested() + (to - from) * gears.erg_step_w;
      state.erg.set_target(static_cast<int>(std::max(0.0, target)), 0, now);
    }
  } else if (state.mode != ble::drivers::TrainerMode::slope) {
    // A gear is ridden on a road: a flat one until the rider sets a grade.
    state.erg.clear();
    state.grade.set_road(0, now);
    state.mode = ble::drivers::TrainerMode::slope;
  }
  gears.index = to;
  publish(device_id, state);
  co_await send_shift(device_id);
  start_pump(device_id);
  co_await store_gears(device_id);
  co_return gears;
}

net::awaitable<GearSettings> RideControl::stop_shifting(std::string device_id) {
  auto& state = trainer(device_id);
  state.gears.index.reset();
  publish(device_id, state);
  if (manager_.controller(device_id)) {
    const auto sent = co_await runtime::settle(send_shift(device_id));
    if (sent.stopped) std::rethrow_exception(sent.failure);
    // The link may be down: the restore sends the plain slope when it is back.
    if (sent.failed()) logger()->debug("Plain slope for {} not sent", device_id);
  }
  co_await store_gears(device_id);
  co_return state.gears;
}

net::awaitable<GearSettings> RideControl::set_gears(std::string device_id, GearSettings gears) {
  auto& state = trainer(device_id);
  gears.index = state.gears.index;
  if (gears.index) gears.index = std::min(*gears.index, static_cast<int>(gears.ratios.size()) - 1);
  auto change = gears_change(device_id, gears);
  co_await manager_.storage().commit(std::move(change));
  state.gears = gears;
  publish(device_id, state);
  if (gears.index && manager_.controller(device_id)) {
    const auto sent = co_await runtime::settle(send_shift(device_id));
    if (sent.stopped) std::rethrow_exception(sent.failure);
    if (sent.failed()) logger()->debug("Gear for {} not sent", device_id);
  }
  co_return state.gears;
}

}  // namespace tavrin::ride

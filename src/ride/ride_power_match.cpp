#include <cmath>
#include <utility>
#include <variant>

#include "core/logging_setup.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::ride {

namespace {

std::shared_ptr<spdlog::logger> match_log() {
  static const auto log = logging::channel("tavrin.ride");
  return log;
}

// The key of a trainer's stored settings that holds the bias learned
// against each power meter: {"<meter id>": watts, ...}.
constexpr const char* BIAS_STORE_KEY = "power_match";
// A learned bias is stored again once it has moved this much, and not
// more often than this.
constexpr double BIAS_STORE_CHANGE_W = 1.0;
constexpr double BIAS_STORE_INTERVAL_S = 5.0;

}  // namespace

void RideControl::follow_meter(const std::string& device_id, Trainer& state) const {
  const auto source = chosen_source(Metric::power);
  if (source && *source != device_id && is_power_meter(*source)) {
    if (state.meter != source) {
      state.match.end();
      state.meter = source;
    }
    return;
  }
  // The meter is silent or away, and power comes from elsewhere meanwhile;
  // only the rider's choice of another source ends its part.
  if (!state.meter) return;
  const auto choice = sources_.states()[static_cast<std::size_t>(Metric::power)].choice;
  if (choice && *choice != *state.meter) {
    state.match.end();
    state.meter.reset();
  }
}

void RideControl::observe_power(const std::string& device_id, const Measurement& record, double now) {
  const auto* reading = std::get_if<TrainerMeasurements>(&record);
  if (!reading || !reading->power) return;
  for (auto& [id, state] : trainers_) {
    follow_meter(id, state);
    if (id == device_id) state.match.trainer_sample(*reading->power, now);
    else if (state.meter == device_id) state.match.meter_sample(*reading->power, now);
  }
}

void RideControl::update_match(const std::string& device_id, Trainer& state, double now) {
  follow_meter(device_id, state);
  const auto commanded = state.mode == ble::drivers::TrainerMode::erg ? state.erg.commanded(now) : std::nullopt;
  if (!commanded || !state.meter || state.settings.power_match_limit_pct <= 0) {
    if (state.match.active()) state.match.end();
    return;
  }
  if (!state.match.active()) {
    // The meter may have been heard before this trainer had a command: the
    // sources know whether it is fresh.
    const auto power = sources_.current(Metric::power, now);
    if (power && power->device_id == *state.meter) state.match.meter_sample(power->value, now);
    state.stored_bias_w = learned_bias(device_id, *state.meter);
    state.match.begin(state.stored_bias_w, now);
  }
  if (!manager_.has_controller(*state.meter)) state.match.meter_left(now);
  state.match.tick(*commanded, now);
  store_bias(device_id, state, now);
}

std::optional<double> RideControl::learned_bias(const std::string& device_id, const std::string& meter_id) const {
  const auto saved = manager_.storage().view();
  const auto* row = saved->device(device_id, device_type_name(DeviceType::trainer));
  if (!row || !row->settings.is_object()) return std::nullopt;
  const auto learned = row->settings.find(BIAS_STORE_KEY);
  if (learned == row->settings.end() || !learned->is_object()) return std::nullopt;
  const auto bias = learned->find(meter_id);
  // A value edited by hand past any bound is no bias.
  if (bias == learned->end() || !bias->is_number() || !std::isfinite(bias->get<double>())) return std::nullopt;
  return bias->get<double>();
}

void RideControl::store_bias(const std::string& device_id, Trainer& state, double now) {
  const auto bias = state.match.bias_w();
  if (!state.match.bias_settled() || !bias || !state.meter) return;
  if (state.stored_bias_w && std::fabs(*bias - *state.stored_bias_w) < BIAS_STORE_CHANGE_W) return;
  if (state.bias_stored_s && now - *state.bias_stored_s < BIAS_STORE_INTERVAL_S) return;
  const auto saved = manager_.storage().view();
  const auto* row = saved->device(device_id, device_type_name(DeviceType::trainer));
  Json learned = Json::object();
  if (row && row->settings.is_object()) {
    const auto stored = row->settings.find(BIAS_STORE_KEY);
    if (stored != row->settings.end() && stored->is_object()) learned = *stored;
  }
  // Tenths of a watt: the rest is noise.
  learned[*state.meter] = std::round(*bias * 10) / 10;
  // Queued for the store's thread: the loop does not wait for the file.
  manager_.storage().submit(
      {storage::MergeSettings{device_id, Json{{BIAS_STORE_KEY, learned}}, std::string(device_type_name(DeviceType::trainer))}});
  state.stored_bias_w = *bias;
  state.bias_stored_s = now;
}

void RideControl::log_match(const std::string& device_id, Trainer& state) {
  const auto now = state.match.state();
  const auto before = std::exchange(state.logged_match, now);
  if (now == before) return;
  if (now == MatchState::suspended) {
    match_log()->info("Power match on {} suspended: {}; plain ERG until it is back", device_id,
                   suspend_reason_text(state.match.suspended_by().value_or(SuspendReason::meter_silent)));
  } else if (before == MatchState::suspended && now != MatchState::off) {
    match_log()->info("Power match on {} resumed: the power meter {} is back", device_id, state.meter.value_or(""));
  } else if (before == MatchState::off) {
    match_log()->info("Power match on {} against the power meter {}, from a bias of {:.1f} W", device_id,
                   state.meter.value_or(""), state.match.bias_w().value_or(0));
  } else if (now == MatchState::off) {
    match_log()->info("Power match on {} off", device_id);
  }
}

}  // namespace tavrin::ride

#include "ble/manager/cleaning.h"

namespace tavrin::ble::manager::cleaning {
namespace {

void note(Quality& quality, Fix fix, Signal signal, double raw) { quality.corrections.push_back({fix, signal, raw}); }

template <typename T>
std::optional<T> previous(const Track& track) {
  if (!track.last) return std::nullopt;
  return static_cast<T>(*track.last);
}

// A value past `max` is replaced by the one before it.
template <typename T>
void reject_spike(std::optional<T>& value, const Track& track, double max, Signal signal, Quality& quality) {
  if (!value || *value <= max) return;
  note(quality, Fix::spike, signal, static_cast<double>(*value));
  value = previous<T>(track);
}

// A zero straight after non-zero values stands in for the previous value
// until the zeros have lasted ZERO_HOLD_MS; `real` says the zero is known
// to be true and lets it through at once.
template <typename T>
void hold_zero(std::optional<T>& value, Track& track, std::int64_t ts, Fix fix, Signal signal, bool real,
               Quality& quality) {
  if (!value) return;
  if (*value != 0) {
    track.zero_since.reset();
    return;
  }
  if (!track.zero_since) track.zero_since = ts;
  if (real || !track.last || *track.last == 0 || ts - *track.zero_since > ZERO_HOLD_MS) return;
  note(quality, fix, signal, 0.0);
  value = previous<T>(track);
}

template <typename T>
void remember(Track& track, const std::optional<T>& value) {
  if (value) track.last = static_cast<double>(*value);
}

}  // namespace

TrainerMeasurements clean(TrainerState& state, TrainerMeasurements record, double max_power_w) {
  const auto sent_power = record.power;
  auto& quality = record.quality;
  reject_spike(record.cadence, state.cadence, MAX_CADENCE_RPM, Signal::cadence, quality);
  reject_spike(record.power, state.power, max_power_w, Signal::power, quality);
  hold_zero(record.cadence, state.cadence, record.ts, Fix::held, Signal::cadence, false, quality);
  // With the cranks known to stand still, no power is a true zero.
  const bool still = record.cadence && *record.cadence == 0;
  hold_zero(record.power, state.power, record.ts, Fix::held, Signal::power, still, quality);
  if (!still) state.still_since.reset();
  else if (!state.still_since) state.still_since = record.ts;
  if (still && record.ts - *state.still_since > STILL_CRANKS_MS && record.power && *record.power > 0) {
    note(quality, Fix::zeroed, Signal::power, static_cast<double>(*sent_power));
    record.power = 0;
  }
  remember(state.cadence, record.cadence);
  remember(state.power, record.power);
  return record;
}

CscMeasurements clean(CscState& state, CscMeasurements record) {
  auto& quality = record.quality;
  // A sensor that repeats its last event time has seen no new revolution:
  // the 0 its repeat yields says nothing about the rider yet.
  const bool crank_stale = record.lastCrankEvent && record.lastCrankEvent == state.crank_event;
  const bool wheel_stale = record.lastWheelEvent && record.lastWheelEvent == state.wheel_event;
  reject_spike(record.cadence, state.cadence, MAX_CADENCE_RPM, Signal::cadence, quality);
  hold_zero(record.cadence, state.cadence, record.ts, crank_stale ? Fix::stale : Fix::held, Signal::cadence, false,
            quality);
  hold_zero(record.speed, state.speed, record.ts, wheel_stale ? Fix::stale : Fix::held, Signal::speed, false, quality);
  if (record.lastCrankEvent) state.crank_event = record.lastCrankEvent;
  if (record.lastWheelEvent) state.wheel_event = record.lastWheelEvent;
  remember(state.cadence, record.cadence);
  remember(state.speed, record.speed);
  return record;
}

}  // namespace tavrin::ble::manager::cleaning

/*
 * Holds the last reading of each metric per device and picks the device each metric comes from.
 * heard() and keep() maintain the device list, and source() settles the pick from it: the chosen
 * device if it has a fresh value, else the automatic one. Values, samples and the pacer all go
 * through source(), so they agree for the same `now`. Ages and spacings are plain differences, so
 * every call must use one clock. A device that leaves is marked absent, not erased.
 */
#include "ride/sources.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <variant>

namespace tavrin::ride {

namespace {

// Indexed by the enum's value, so the order must follow Metric. The names are also keys in the
// store: after a rename, choices saved under the old one would no longer be found.
constexpr std::array<std::string_view, METRIC_COUNT> NAMES{"power", "cadence", "speed", "heart_rate"};

// The roles each metric is taken from automatically, the first that has a
// value winning.
const std::vector<SourceRole>& automatic_roles(Metric metric) {
  // One row per metric in enum order. Speed has no power_meter entry, so a power meter's speed is
  // used only when the rider chooses that device.
  static const std::array<std::vector<SourceRole>, METRIC_COUNT> roles{{
      {SourceRole::power_meter, SourceRole::trainer},
      {SourceRole::power_meter, SourceRole::trainer, SourceRole::sensor},
      {SourceRole::trainer, SourceRole::sensor},
      {SourceRole::strap, SourceRole::trainer},
  }};
  return roles[static_cast<std::size_t>(metric)];
}

// How much a new spacing of records moves the smoothed one: enough to
// follow a device that changes its rate within a few records.
constexpr double INTERVAL_WEIGHT = 0.3;
// How much more often than the pacer another source must be heard to take
// over: more than the jitter of two sources of one rate.
constexpr double PACE_MARGIN = 0.8;

template <class Number>
std::optional<double> number(const std::optional<Number>& field) {
  if (!field) return std::nullopt;
  return static_cast<double>(*field);
}

std::size_t slot(Metric metric) { return static_cast<std::size_t>(metric); }

}  // namespace

std::string_view metric_name(Metric metric) { return NAMES[slot(metric)]; }

std::optional<Metric> metric_named(std::string_view name) {
  for (const auto metric : METRICS)
    if (metric_name(metric) == name) return metric;
  return std::nullopt;
}

std::array<std::optional<double>, METRIC_COUNT> metric_values(const Measurement& record) {
  struct Values {
    using Result = std::array<std::optional<double>, METRIC_COUNT>;
    Result operator()(const TrainerMeasurements& r) const {
      return {number(r.power), r.cadence, r.speed, number(r.heartRate)};
    }
    Result operator()(const HrmMeasurements& r) const {
      return {std::nullopt, std::nullopt, std::nullopt, static_cast<double>(r.heartRate)};
    }
    Result operator()(const CscMeasurements& r) const { return {std::nullopt, number(r.cadence), r.speed, std::nullopt}; }
    Result operator()(const CppMeasurements& r) const {
      return {static_cast<double>(r.power), std::nullopt, r.speed, std::nullopt};
    }
  };
  return std::visit(Values{}, record);
}

void Sources::heard(const std::string& device_id, SourceRole role, const Measurement& record, double now) {
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device_id; });
  if (found == devices_.end()) {
    devices_.push_back(Device{device_id, role, true, now, now, std::nullopt, {}});
    found = std::prev(devices_.end());
  } else if (!found->present) {
    // A new connection: what it measured before, and how often, is gone.
    *found = Device{device_id, role, true, now, now, std::nullopt, {}};
  } else {
    // The second record sets the interval outright, later ones move it by 0.3 of the difference:
    // at 1.0 s, a spacing of 0.5 s gives 0.85 s.
    const double spacing = now - found->last_heard;
    found->interval_s =
        found->interval_s ? *found->interval_s + INTERVAL_WEIGHT * (spacing - *found->interval_s) : spacing;
    found->last_heard = now;
  }
  auto& device = *found;
  device.role = role;
  const auto values = metric_values(record);
  // A field missing from this record leaves the earlier reading in place to age out, so a device
  // that spreads its fields over several records keeps them all.
  for (std::size_t i = 0; i < METRIC_COUNT; ++i)
    if (values[i]) device.readings[i] = Reading{*values[i], now};
}

void Sources::keep(const std::function<bool(const std::string&)>& connected) {
  for (auto& device : devices_)
    if (device.present && !connected(device.id)) device.present = false;
}

void Sources::choose(Metric metric, std::optional<std::string> device_id) { choices_[slot(metric)] = std::move(device_id); }

const std::optional<std::string>& Sources::choice(Metric metric) const { return choices_[slot(metric)]; }

const Sources::Device* Sources::find(const std::string& device_id) const {
  for (const auto& device : devices_)
    if (device.id == device_id) return &device;
  return nullptr;
}

std::optional<double> Sources::fresh(const Device& device, Metric metric, double now) {
  const auto& reading = device.readings[slot(metric)];
  // The limit is inclusive: a reading exactly 3.0 s old still counts.
  if (!device.present || !reading || now - reading->at > SOURCE_STALE_S) return std::nullopt;
  return reading->value;
}

const Sources::Device* Sources::automatic(Metric metric, double now) const {
  for (const auto role : automatic_roles(metric)) {
    const Device* latest = nullptr;
    // fresh() is tested for having a value, so a reading of 0 counts. `since` stays fixed during a
    // connection, so the pick does not swing with each record; on a tie the earlier entry stays.
    for (const auto& device : devices_)
      if (device.role == role && fresh(device, metric, now) && (!latest || device.since > latest->since)) latest = &device;
    if (latest) return latest;
  }
  return nullptr;
}

const Sources::Device* Sources::source(Metric metric, double now) const {
  if (const auto& chosen = choice(metric)) {
    if (const auto* device = find(*chosen); device && fresh(*device, metric, now)) return device;
  }
  return automatic(metric, now);
}

std::optional<SourcedValue> Sources::current(Metric metric, double now) const {
  const auto* device = source(metric, now);
  if (!device) return std::nullopt;
  // The dereference relies on source() returning only devices that are fresh for this metric at
  // the same `now`.
  return SourcedValue{*fresh(*device, metric, now), device->id};
}

std::optional<std::string> Sources::pacer(double now) {
  // One record tells no rate: such a device paces only while none tells one.
  const auto interval = [](const Device& device) {
    // Infinity loses to any measured interval, and between two unmeasured devices the comparison
    // is false, so the held one stays.
    return device.interval_s.value_or(std::numeric_limits<double>::infinity());
  };
  const Device* fastest = nullptr;
  const Device* held = nullptr;
  for (const auto metric : METRICS) {
    const auto* device = source(metric, now);
    if (!device) continue;
    if (device->id == pacer_) held = device;
    // The strict comparison keeps the first device in METRICS order when intervals are equal.
    if (!fastest || interval(*device) < interval(*fastest)) fastest = device;
  }
  if (!fastest) {
    pacer_.reset();
  } else if (!held || interval(*fastest) < PACE_MARGIN * interval(*held)) {
    // With the held device at 1.0 s, one at 0.85 s does not take over but one at 0.7 s does. A
    // pacer that no metric comes from any more is replaced at once, whatever the margin.
    pacer_ = fastest->id;
  }
  return pacer_;
}

RideSample Sources::sample(std::int64_t ts, double now) const {
  RideSample sample{ts, {}};
  for (const auto metric : METRICS) sample.values[slot(metric)] = current(metric, now);
  return sample;
}

std::optional<SourceRole> Sources::role(const std::string& device_id) const {
  const auto* device = find(device_id);
  // An absent device reports no role even though its entry remains, so a role from an earlier
  // connection is not reused.
  if (!device || !device->present) return std::nullopt;
  return device->role;
}

}  // namespace tavrin::ride

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/measurements.h"

namespace tavrin::ride {

// What a rider rides by, each from one device at a time.
enum class Metric { power, cadence, speed, heart_rate };
inline constexpr std::array<Metric, 4> METRICS{Metric::power, Metric::cadence, Metric::speed, Metric::heart_rate};
inline constexpr std::size_t METRIC_COUNT = METRICS.size();

// "power", "cadence", "speed", "heart_rate": the names of the store and the API.
std::string_view metric_name(Metric metric);
std::optional<Metric> metric_named(std::string_view name);

// A value older than this is no value: its device has gone quiet or left.
inline constexpr double SOURCE_STALE_S = 3.0;

// What a device is to the automatic choice.
enum class SourceRole {
  power_meter,  // a power meter taken as a trainer: read-only
  trainer,      // a trainer that takes commands
  sensor,       // a speed/cadence sensor
  strap,        // a heart-rate monitor
};

// The metrics one record measures; a field the record lacks is no value.
std::array<std::optional<double>, METRIC_COUNT> metric_values(const Measurement& record);

// One metric's value now, and the device it came from.
struct SourcedValue {
  double value = 0;
  std::string device_id;

  bool operator==(const SourcedValue&) const = default;
};

// Every metric at once, as the rider sees them when a record comes.
struct RideSample {
  std::int64_t ts = 0;  // ms since the Unix epoch, of the record that made it
  std::array<std::optional<SourcedValue>, METRIC_COUNT> values{};
};

// Where each metric comes from, from what the devices last measured and
// the rider's choices, on a clock the caller gives (seconds).
//
// Automatically: power and cadence from a power meter, else a trainer;
// cadence then from a sensor; speed from a trainer, else a sensor; heart
// rate from a strap, else a trainer. Of several devices of a role, the one
// heard first most recently (the latest connected). Only a connected device
// with a value at most SOURCE_STALE_S old counts. A device the rider chose
// is taken whenever it counts; while it does not, the automatic choice
// stands in, and the chosen one is back with its next value.
class Sources {
 public:
  // A record of the device, which has the role. A device heard after it
  // left, or for the first time, counts as newly connected.
  void heard(const std::string& device_id, SourceRole role, const Measurement& record, double now);
  // The devices for which `connected` is false have left: none of their
  // values count until they are heard again.
  void keep(const std::function<bool(const std::string&)>& connected);

  // The device the metric is to come from; none for the automatic choice.
  void choose(Metric metric, std::optional<std::string> device_id);
  const std::optional<std::string>& choice(Metric metric) const;

  std::optional<SourcedValue> current(Metric metric, double now) const;
  // Of the devices the metrics come from now, the one heard most often
  // lately; none when no metric has a value. The one that paced before
  // keeps pacing unless another is heard clearly more often, so that
  // sources of one rate do not take turns and multiply the samples.
  std::optional<std::string> pacer(double now);
  RideSample sample(std::int64_t ts, double now) const;

  // The role the device was heard with, while it has not left.
  std::optional<SourceRole> role(const std::string& device_id) const;

 private:
  struct Reading {
    double value = 0;
    double at = 0;
  };
  struct Device {
    std::string id;
    SourceRole role = SourceRole::trainer;
    bool present = true;
    double since = 0;  // when it was first heard after connecting
    double last_heard = 0;
    std::optional<double> interval_s;  // its records' spacing, smoothed
    std::array<std::optional<Reading>, METRIC_COUNT> readings{};
  };
  const Device* find(const std::string& device_id) const;
  static std::optional<double> fresh(const Device& device, Metric metric, double now);
  const Device* automatic(Metric metric, double now) const;
  const Device* source(Metric metric, double now) const;

  std::vector<Device> devices_;
  std::array<std::optional<std::string>, METRIC_COUNT> choices_{};
  std::optional<std::string> pacer_;
};

}  // namespace tavrin::ride

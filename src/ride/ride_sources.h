#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "ble/manager/manager.h"
#include "core/util/json.h"
#include "ride/sources.h"

namespace tavrin::ride {

// The rider's choices of sources, as the store keeps them under this
// metadata key: {"power": "auto" | device id, ...}.
inline constexpr const char* SOURCES_KEY = "ride_sources";
inline constexpr const char* AUTOMATIC = "auto";
using SourceChoices = std::array<std::optional<std::string>, METRIC_COUNT>;
// A member that is missing or not a string is automatic.
SourceChoices choices_from_stored(const Json& stored);
Json choices_to_stored(const SourceChoices& choices);

// One metric's source: the rider's choice (none: automatic) and the device
// its value comes from now.
struct SourceState {
  std::optional<std::string> choice;
  std::optional<std::string> device_id;
};
using SourceStates = std::array<SourceState, METRIC_COUNT>;

// Sources on the loop: every record of every device goes through it, and
// each record of the source that is heard most often makes one sample of
// every metric. Which devices are connected it learns from the manager as
// the records come, so what it answers between records is as of the last
// one. Loop only, but for is_power_meter.
class RideSources {
 public:
  using Listener = std::function<void(const RideSample&)>;

  explicit RideSources(ble::manager::BLEDeviceManager& manager);

  // Called on the loop with each sample. Set before serving.
  void on_sample(Listener listener) { listener_ = std::move(listener); }

  void observe(const std::string& device_id, const Measurement& record);
  // The choices stored now apply.
  void reload();

  // On the loop's clock (runtime::loop_time).
  std::optional<SourcedValue> current(Metric metric, double now) const;
  std::optional<std::string> chosen_source(Metric metric) const;
  SourceStates states() const;
  // A connected device whose trainer driver is a power meter's. Any thread.
  bool is_power_meter(const std::string& device_id) const;

 private:
  // None while it cannot tell yet: a trainer's first records may come
  // before its driver is registered.
  std::optional<SourceRole> role_of(const std::string& device_id, const Measurement& record) const;

  ble::manager::BLEDeviceManager& manager_;
  Listener listener_;
  Sources sources_;
};

}  // namespace tavrin::ride

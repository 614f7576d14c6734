/*
 * Passes device records into the source selection and gives the listener a sample when the record
 * comes from the pacing device. The choices are loaded from the store's metadata at construction
 * and again by reload(), so a change in the store has no effect here until reload() runs.
 * observe() drops the devices the manager has lost, settles the role, stores the record and only
 * then samples; the queries read the state it leaves behind.
 */
#include "ride/ride_sources.h"

#include <variant>

#include "core/runtime/clock.h"
#include "storage/devices.h"

namespace tavrin::ride {

SourceChoices choices_from_stored(const Json& stored) {
  SourceChoices choices;
  if (!stored.is_object()) return choices;
  for (const auto metric : METRICS) {
    const auto member = stored.find(std::string(metric_name(metric)));
    // The automatic word is folded into an empty optional, so {"power": "auto"} and {} load as the
    // same choices.
    if (member != stored.end() && member->is_string() && *member != AUTOMATIC)
      choices[static_cast<std::size_t>(metric)] = member->get<std::string>();
  }
  return choices;
}

Json choices_to_stored(const SourceChoices& choices) {
  Json stored = Json::object();
  for (const auto metric : METRICS) {
    const auto& choice = choices[static_cast<std::size_t>(metric)];
    stored[std::string(metric_name(metric))] = choice ? *choice : AUTOMATIC;
  }
  return stored;
}

RideSources::RideSources(ble::manager::BLEDeviceManager& manager) : manager_(manager) { reload(); }

void RideSources::reload() {
  const auto saved = manager_.storage().view();
  const auto stored = saved->metadata.find(SOURCES_KEY);
  const auto choices = choices_from_stored(stored == saved->metadata.end() ? Json() : stored->second);
  // Metrics without a stored choice are set too, which clears a choice that was in force before.
  for (const auto metric : METRICS) sources_.choose(metric, choices[static_cast<std::size_t>(metric)]);
}

bool RideSources::is_power_meter(const std::string& device_id) const {
  const auto capabilities = manager_.trainer_capabilities(device_id);
  return capabilities && capabilities->protocol == ble::drivers::TrainerProtocol::power_meter;
}

std::optional<SourceRole> RideSources::role_of(const std::string& device_id, const Measurement& record) const {
  if (std::holds_alternative<HrmMeasurements>(record)) return SourceRole::strap;
  if (std::holds_alternative<CscMeasurements>(record)) return SourceRole::sensor;
  if (std::holds_alternative<CppMeasurements>(record)) return SourceRole::power_meter;
  if (!manager_.has_controller(device_id)) return std::nullopt;
  return is_power_meter(device_id) ? SourceRole::power_meter : SourceRole::trainer;
}

void RideSources::observe(const std::string& device_id, const Measurement& record) {
  // Must come before the role lookup: a device that has left then has no role, so it is worked out
  // anew from this record.
  sources_.keep([this](const std::string& id) { return manager_.has_controller(id); });
  auto role = sources_.role(device_id);
  if (!role) role = role_of(device_id, record);
  if (!role) return;
  const double now = runtime::loop_time();
  sources_.heard(device_id, *role, record, now);
  // The record is already stored here, so one from a device that does not pace still shows in the
  // pacer's next sample.
  if (!listener_ || sources_.pacer(now) != device_id) return;
  // The sample carries the record's own timestamp, while the age of its values is judged on the
  // loop's clock.
  const auto ts = std::visit([](const auto& r) { return r.ts; }, record);
  listener_(sources_.sample(ts, now));
}

std::optional<SourcedValue> RideSources::current(Metric metric, double now) const {
  return sources_.current(metric, now);
}

std::optional<std::string> RideSources::chosen_source(Metric metric) const {
  if (const auto value = current(metric, runtime::loop_time())) return value->device_id;
  return std::nullopt;
}

SourceStates RideSources::states() const {
  SourceStates states;
  for (const auto metric : METRICS)
    states[static_cast<std::size_t>(metric)] = SourceState{sources_.choice(metric), chosen_source(metric)};
  return states;
}

}  // namespace tavrin::ride

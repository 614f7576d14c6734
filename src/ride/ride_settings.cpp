/*
 * Finds, checks and converts ride settings to and from JSON, with SETTING_FIELDS driving each
 * loop, so names and bounds live in that table alone.
 */
#include "ride/ride_settings.h"

#include <cmath>

#include <fmt/format.h>

namespace tavrin::ride {

const SettingField* find_setting(std::string_view name) {
  for (const auto& field : SETTING_FIELDS)
    if (name == field.name) return &field;
  return nullptr;
}

std::optional<std::string> refuse_setting(const SettingField& field, double value) {
  // Both bounds are inclusive: a power_match_limit_pct of 30 passes, 30.5 does not.
  if (std::isfinite(value) && value >= field.min && value <= field.max) return std::nullopt;
  return fmt::format("{} must be from {} to {}", field.name, field.min, field.max);
}

Json settings_to_stored(const RideSettings& settings) {
  Json stored = Json::object();
  // Values still at their default are written too.
  for (const auto& field : SETTING_FIELDS) stored[field.name] = settings.*field.member;
  return stored;
}

RideSettings settings_from_stored(const Json& stored) {
  RideSettings settings;
  if (!stored.is_object()) return settings;
  for (const auto& field : SETTING_FIELDS) {
    const auto found = stored.find(field.name);
    if (found == stored.end() || !found->is_number()) continue;
    const double value = found->get<double>();
    // An empty result means accepted: a stored crr of 0.5 exceeds 0.0127 and leaves 0.0004.
    if (!refuse_setting(field, value)) settings.*field.member = value;
  }
  return settings;
}

}  // namespace tavrin::ride

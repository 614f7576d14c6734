#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace tavrin::ride {

// How a trainer is ridden: the ERG ramp and low-cadence guard, the shaping
// of a road grade, and the physics sent with every slope. The defaults are
// the trainer's behaviour without any of it: a step to each target, grades
// sent as given, and the rolling and wind resistance the drivers send on
// their own.
struct RideSettings {
  double erg_ramp_s = 0;
  double erg_min_cadence_rpm = 40;  // 0: no guard
  double erg_guard_hold_s = 2;
  double erg_guard_floor_w = 50;
  double erg_resume_ramp_s = 5;
  double climb_factor_pct = 100;
  double descent_factor_pct = 100;
  double grade_rate_pct_s = 0;  // 0: no limit
  double rider_mass_kg = 75;
  double bike_mass_kg = 10;
  double wheel_diameter_m = 0.7;
  double gear_ratio = 0;  // 0: not told
  double crr = 0.0004;
  double cw_kg_m = 0.51;  // CdA times air density
  double wind_speed_mps = 0;
  // Power match, with a power meter as the power source (power_match.h).
  double power_match_window_s = 10;
  double power_match_step_w = 10;
  double power_match_limit_pct = 15;  // 0: no power match
  double power_match_settle_s = 3;

  bool operator==(const RideSettings&) const = default;
};

// One setting: its name in the store and the API, and the values it takes.
// The bounds are what the trainers' messages can carry.
struct SettingField {
  const char* name;
  double RideSettings::*member;
  double min;
  double max;
};
inline constexpr std::array<SettingField, 19> SETTING_FIELDS{{
    {"erg_ramp_s", &RideSettings::erg_ramp_s, 0, 30},
    {"erg_min_cadence_rpm", &RideSettings::erg_min_cadence_rpm, 0, 200},
    {"erg_guard_hold_s", &RideSettings::erg_guard_hold_s, 0, 30},
    {"erg_guard_floor_w", &RideSettings::erg_guard_floor_w, 0, 1000},
    {"erg_resume_ramp_s", &RideSettings::erg_resume_ramp_s, 0, 60},
    {"climb_factor_pct", &RideSettings::climb_factor_pct, 0, 100},
    {"descent_factor_pct", &RideSettings::descent_factor_pct, 0, 100},
    {"grade_rate_pct_s", &RideSettings::grade_rate_pct_s, 0, 100},
    {"rider_mass_kg", &RideSettings::rider_mass_kg, 10, 300},
    {"bike_mass_kg", &RideSettings::bike_mass_kg, 1, 50},
    {"wheel_diameter_m", &RideSettings::wheel_diameter_m, 0.2, 2.5},
    {"gear_ratio", &RideSettings::gear_ratio, 0, 7.65},
    {"crr", &RideSettings::crr, 0, 0.0127},
    {"cw_kg_m", &RideSettings::cw_kg_m, 0, 1.86},
    {"wind_speed_mps", &RideSettings::wind_speed_mps, -30, 30},
    {"power_match_window_s", &RideSettings::power_match_window_s, 2, 60},
    {"power_match_step_w", &RideSettings::power_match_step_w, 1, 50},
    {"power_match_limit_pct", &RideSettings::power_match_limit_pct, 0, 30},
    {"power_match_settle_s", &RideSettings::power_match_settle_s, 0, 30},
}};

const SettingField* find_setting(std::string_view name);

// Why `value` cannot be the setting, or nothing when it can.
std::optional<std::string> refuse_setting(const SettingField& field, double value);

// The key of a trainer's stored settings object that holds these.
inline constexpr const char* STORE_KEY = "ride";

// The settings as the store keeps them: a member per setting.
Json settings_to_stored(const RideSettings& settings);
// What the store holds; a member that is missing, not a number or out of
// bounds (a file edited by hand) keeps its default.
RideSettings settings_from_stored(const Json& stored);

}  // namespace tavrin::ride

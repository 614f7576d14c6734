#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace tavrin::ride {

// The virtual drivetrain of one trainer: the gears the backend rides (front
// teeth over rear teeth, easiest first), the gear the bike really stays in
// on the trainer, the wheel the speed is worked out on, and what a shift
// does in ERG. `index` is the gear the rider is in; none while not shifting,
// when a slope goes to the trainer as it is shaped.
struct GearSettings {
  std::vector<double> ratios;
  double real_ratio = 50.0 / 17.0;
  double wheel_circumference_m = 2.096;
  double erg_step_w = 0;  // 0: in ERG a shift changes nothing
  std::optional<int> index;

  bool operator==(const GearSettings&) const = default;
};

// 24 gears from 0.75 to 4.5, each the same step harder than the one below:
// low enough to climb a steep road at a slow cadence, high enough to sprint.
std::vector<double> default_ratios();
GearSettings default_gears();

// Every chainring with every cog, easiest first, a ratio that two pairs
// share kept once. Teeth are not checked here: see refuse_teeth.
std::vector<double> ratios_of(const std::vector<double>& chainrings, const std::vector<double>& cogs);

// Why these cannot be a table, a list of teeth, or the named setting, or
// nothing when they can. `field` names the member in the message.
std::optional<std::string> refuse_ratios(const std::vector<double>& ratios, const char* field);
std::optional<std::string> refuse_teeth(const std::vector<double>& teeth, const char* field);
std::optional<std::string> refuse_gear_setting(const char* field, double value);

// Bounds of the plain settings.
inline constexpr double MAX_RATIO = 10;
inline constexpr double MIN_WHEEL_M = 0.5;
inline constexpr double MAX_WHEEL_M = 3.5;
inline constexpr double MAX_ERG_STEP_W = 100;
inline constexpr std::size_t MAX_GEARS = 100;

// The gear `delta` gears from `index`, held to the table.
int shifted(int index, int delta, int count);
// The gear to start from when shifting begins: the table's gear closest to
// the real one, so that the first shift feels like one.
int closest_gear(const GearSettings& gears);

// The key of a trainer's stored settings object that holds these.
inline constexpr const char* GEARS_STORE_KEY = "gears";

// {"ratios", "real_ratio", "wheel_circumference_m", "erg_step_w", "index"};
// "index" null while not shifting.
Json gears_to_json(const GearSettings& gears);
// What the store holds. A member that is missing or would be refused (a
// file edited by hand) keeps its default; an index outside the table means
// not shifting.
GearSettings gears_from_stored(const Json& stored);

}  // namespace tavrin::ride

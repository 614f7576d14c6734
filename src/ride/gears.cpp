/*
 * Builds, checks and stores gear tables, and moves a gear index within one. Ratios built here are
 * rounded to thousandths, so that equal gears compare equal. The refuse functions return a message
 * on failure and nothing on success. Loading starts from the defaults and replaces a member when
 * its stored value passes those same checks.
 */
#include "ride/gears.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavrin::ride {

namespace {

constexpr int DEFAULT_GEARS = 24;
constexpr double DEFAULT_EASIEST = 0.75;
constexpr double DEFAULT_HARDEST = 4.5;
constexpr double MAX_TEETH = 100;

// Ratios that round to the same thousandth are one gear to the rider.
double thousandths(double ratio) { return std::round(ratio * 1000) / 1000; }

// Both ends are accepted, so an erg_step_w of 0 is valid.
struct Bounds {
  const char* field;
  double min;
  double max;
};
constexpr Bounds SETTING_BOUNDS[] = {
    {"real_ratio", 0.1, MAX_RATIO},
    {"wheel_circumference_m", MIN_WHEEL_M, MAX_WHEEL_M},
    {"erg_step_w", 0, MAX_ERG_STEP_W},
};

}  // namespace

std::vector<double> default_ratios() {
  std::vector<double> ratios;
  // 24 gears have 23 steps between them: 6 to the power 1/23 is about 1.081, so 0.75 is followed
  // by 0.811. Rounding happens after the power is taken, so errors do not add up along the table.
  const double step = std::pow(DEFAULT_HARDEST / DEFAULT_EASIEST, 1.0 / (DEFAULT_GEARS - 1));
  for (int i = 0; i < DEFAULT_GEARS; ++i) ratios.push_back(thousandths(DEFAULT_EASIEST * std::pow(step, i)));
  return ratios;
}

GearSettings default_gears() {
  GearSettings gears;
  gears.ratios = default_ratios();
  return gears;
}

std::vector<double> ratios_of(const std::vector<double>& chainrings, const std::vector<double>& cogs) {
  std::vector<double> ratios;
  for (const double ring : chainrings)
    for (const double cog : cogs) ratios.push_back(thousandths(ring / cog));
  // unique() drops equal neighbours only, so the sort must come first. 50/25 and 34/17 both give 2
  // and leave one gear.
  std::sort(ratios.begin(), ratios.end());
  ratios.erase(std::unique(ratios.begin(), ratios.end()), ratios.end());
  return ratios;
}

std::optional<std::string> refuse_ratios(const std::vector<double>& ratios, const char* field) {
  if (ratios.empty()) return fmt::format("{} must not be empty", field);
  if (ratios.size() > MAX_GEARS) return fmt::format("{} must have at most {} gears", field, MAX_GEARS);
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    // NaN would pass both comparisons, hence the separate finite check.
    if (!std::isfinite(ratios[i]) || ratios[i] <= 0 || ratios[i] > MAX_RATIO)
      return fmt::format("{} must be above 0 and at most {}", field, MAX_RATIO);
    if (i > 0 && ratios[i] <= ratios[i - 1])
      return fmt::format("{} must rise from the easiest gear to the hardest", field);
  }
  return std::nullopt;
}

std::optional<std::string> refuse_teeth(const std::vector<double>& teeth, const char* field) {
  if (teeth.empty()) return fmt::format("{} must not be empty", field);
  for (const double t : teeth)
    if (!std::isfinite(t) || t < 1 || t > MAX_TEETH || t != std::floor(t))
      return fmt::format("{} must be whole numbers of teeth from 1 to {}", field, MAX_TEETH);
  return std::nullopt;
}

std::optional<std::string> refuse_gear_setting(const char* field, double value) {
  for (const auto& bounds : SETTING_BOUNDS) {
    // Wrapped in a string_view to compare the text rather than the pointers.
    if (std::string_view(bounds.field) != field) continue;
    if (std::isfinite(value) && value >= bounds.min && value <= bounds.max) return std::nullopt;
    return fmt::format("{} must be from {} to {}", field, bounds.min, bounds.max);
  }
  return fmt::format("{} is not a gear setting", field);
}

int shifted(int index, int delta, int count) {
  // Widened before adding, so that a large delta cannot overflow int. From index 22 of 24, a delta
  // of 5 gives 23. The count must be at least 1, or the clamp's bounds would be reversed.
  const long long target = static_cast<long long>(index) + delta;
  return static_cast<int>(std::clamp<long long>(target, 0, count - 1));
}

int closest_gear(const GearSettings& gears) {
  const auto& r = gears.ratios;
  // On a tie the first, easier gear wins. With the default table and real ratio (about 2.941),
  // 3.048 is closer than 2.82, so the result is index 18.
  const auto nearest = std::min_element(r.begin(), r.end(), [&](double a, double b) {
    return std::fabs(a - gears.real_ratio) < std::fabs(b - gears.real_ratio);
  });
  return static_cast<int>(nearest - r.begin());
}

Json gears_to_json(const GearSettings& gears) {
  return Json{{"ratios", gears.ratios},
              {"real_ratio", gears.real_ratio},
              {"wheel_circumference_m", gears.wheel_circumference_m},
              {"erg_step_w", gears.erg_step_w},
              {"index", gears.index ? Json(*gears.index) : Json(nullptr)}};
}

GearSettings gears_from_stored(const Json& stored) {
  GearSettings gears = default_gears();
  if (!stored.is_object()) return gears;
  if (const auto found = stored.find("ratios"); found != stored.end() && found->is_array()) {
    std::vector<double> ratios;
    // An entry that is not a number becomes 0, which refuse_ratios rejects, so one bad entry drops
    // the whole stored table instead of shifting the gears after it.
    for (const auto& r : *found) ratios.push_back(r.is_number() ? r.get<double>() : 0);
    if (!refuse_ratios(ratios, "ratios")) gears.ratios = std::move(ratios);
  }
  const std::pair<const char*, double GearSettings::*> plain[] = {
      {"real_ratio", &GearSettings::real_ratio},
      {"wheel_circumference_m", &GearSettings::wheel_circumference_m},
      {"erg_step_w", &GearSettings::erg_step_w}};
  for (const auto& [name, member] : plain) {
    const auto found = stored.find(name);
    if (found != stored.end() && found->is_number() && !refuse_gear_setting(name, found->get<double>()))
      gears.*member = found->get<double>();
  }
  // Read after the ratios, because its range depends on the table that was accepted: a stored
  // index of 30 is dropped if the 24 default gears stand.
  if (const auto found = stored.find("index"); found != stored.end() && found->is_number_integer()) {
    const auto index = found->get<long long>();
    if (index >= 0 && index < static_cast<long long>(gears.ratios.size())) gears.index = static_cast<int>(index);
  }
  return gears;
}

}  // namespace tavrin::ride

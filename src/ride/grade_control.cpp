#include "ride/grade_control.h"

#include <algorithm>

namespace tavrin::ride {

double shape_grade(double road_pct, const RideSettings& settings) {
  const double factor = road_pct >= 0 ? settings.climb_factor_pct : settings.descent_factor_pct;
  // Unscaled, so that the grade truncates to the same hundredths as before.
  if (factor == 100) return road_pct;
  return road_pct * factor / 100;
}

void GradeControl::configure(const RideSettings& settings) { settings_ = settings; }

std::optional<double> GradeControl::shaped() const {
  if (!road_) return std::nullopt;
  return shape_grade(*road_, settings_);
}

void GradeControl::set_road(double grade_pct, double now) {
  tick(now);
  road_ = grade_pct;
  // The first grade, or any without a limit, goes as it is.
  if (!sent_ || settings_.grade_rate_pct_s <= 0) sent_ = shaped();
  last_tick_s_ = now;
}

void GradeControl::clear() {
  road_.reset();
  sent_.reset();
}

void GradeControl::tick(double now) {
  const auto target = shaped();
  if (!target || !sent_) return;
  if (settings_.grade_rate_pct_s <= 0) {
    sent_ = target;
  } else {
    const double step = settings_.grade_rate_pct_s * std::max(0.0, now - last_tick_s_);
    sent_ = std::clamp(*target, *sent_ - step, *sent_ + step);
  }
  last_tick_s_ = now;
}

}  // namespace tavrin::ride

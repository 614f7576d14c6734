#pragma once
#include <optional>

#include "ride/ride_settings.h"

namespace tavrin::ride {

// The grade the trainer gets for a road grade: climbs and descents each
// scaled by their factor, and, with a rate limit, reached at that many
// percent a second from the grade sent before. Pure, on the ride's clock.
class GradeControl {
 public:
  void configure(const RideSettings& settings);
  void set_road(double grade_pct, double now);
  void clear();
  // Moves the sent grade on toward the shaped one.
  void tick(double now);
  std::optional<double> road() const noexcept { return road_; }
  std::optional<double> shaped() const;
  // What goes to the trainer now, in percent.
  std::optional<double> sent() const noexcept { return sent_; }
  bool moving() const { return road_ && sent_ != shaped(); }

 private:
  RideSettings settings_;
  std::optional<double> road_;
  std::optional<double> sent_;
  double last_tick_s_ = 0;
};

// A road grade scaled by the factor of its side: a factor of 100 % passes
// it through unchanged.
double shape_grade(double road_pct, const RideSettings& settings);

}  // namespace tavrin::ride

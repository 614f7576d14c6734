#pragma once
#include <optional>
#include <string>

#include "ride/erg_control.h"

namespace tavrin::ride {

// What one trainer is asked for and what it is sent: the rider's target or
// road grade, the commanded power or the grade sent, and the ramp and guard
// between them.
struct ControlState {
  std::optional<std::string> mode;  // "erg", "resistance", "slope"; none before a command
  std::optional<int> requested_w;
  std::optional<int> commanded_w;
  GuardState guard = GuardState::off;
  std::optional<Ramp> ramp;  // while the commanded power ramps
  std::optional<double> road_grade_pct;
  std::optional<double> sent_grade_pct;
  double clock_s = 0;  // when it was taken, on the ride's clock

  // Whether anything but the time of taking differs.
  bool same_as(const ControlState& other) const;
};

}  // namespace tavrin::ride

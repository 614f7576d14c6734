#pragma once
#include <optional>
#include <string>

#include "ride/erg_control.h"
#include "ride/power_match.h"

namespace tavrin::ride {

// The virtual gear the rider is in: its place in the table (0 the easiest)
// and its ratio.
struct Gear {
  int index = 0;
  int count = 0;
  double ratio = 0;
  std::optional<double> trainer_grade_pct;  // what the trainer was last sent for it
  bool operator==(const Gear&) const = default;
};

// Power match as the trainer rides it: the bias measured (or learned), in
// whole watts, and the correction added to the commanded power.
struct PowerMatchStatus {
  std::optional<int> bias_w;
  int correction_w = 0;
  MatchState state = MatchState::off;
  bool operator==(const PowerMatchStatus&) const = default;
};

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
  std::optional<Gear> gear;  // while shifting
  PowerMatchStatus power_match;
  double clock_s = 0;  // when it was taken, on the ride's clock

  // Whether anything but the time of taking differs.
  bool same_as(const ControlState& other) const;
};

}  // namespace tavrin::ride

/*
 * Compares two control states member by member, so that a caller can tell a real change from a
 * later reading.
 */
#include "ride/control_state.h"

namespace tavrin::ride {

namespace {
bool same_ramp(const std::optional<Ramp>& a, const std::optional<Ramp>& b) {
  // Two absent ramps are equal; one absent and one present are not.
  if (!a || !b) return !a && !b;
  return a->from == b->from && a->to == b->to && a->start_s == b->start_s && a->duration_s == b->duration_s;
}
}  // namespace

// clock_s is left out on purpose.
bool ControlState::same_as(const ControlState& other) const {
  return mode == other.mode && requested_w == other.requested_w && commanded_w == other.commanded_w &&
         guard == other.guard && same_ramp(ramp, other.ramp) && road_grade_pct == other.road_grade_pct &&
         sent_grade_pct == other.sent_grade_pct && gear == other.gear &&
         power_match == other.power_match;
}

}  // namespace tavrin::ride

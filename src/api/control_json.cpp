/*
 * Builds one JSON object from a trainer's control state, writing a null for each optional that is
 * empty, so that the top-level keys stay the same whatever the state holds.
 */
#include "api/control_json.h"

namespace tavrin::api {

namespace {
template <class T>
Json or_null(const std::optional<T>& value) {
  // Both branches are wrapped in Json, since a plain value such as a double and nullptr have no
  // common type for the conditional operator.
  return value ? Json(*value) : Json(nullptr);
}
Json gear_json(const std::optional<ride::Gear>& gear) {
  // No gear gives a plain null, while a gear without a trainer_grade_pct stays an object with that
  // one key null.
  if (!gear) return nullptr;
  return Json{{"index", gear->index}, {"count", gear->count}, {"ratio", gear->ratio},
              {"trainer_grade_pct", or_null(gear->trainer_grade_pct)}};
}
}  // namespace

Json control_json(const ride::ControlState& state) {
  Json ramp = nullptr;
  if (state.ramp)
    ramp = Json{{"from_w", state.ramp->from}, {"to_w", state.ramp->to}, {"started_s", state.ramp->start_s},
                {"duration_s", state.ramp->duration_s}};
  // power_match is an object in every state; just its bias_w can be null.
  return Json{{"mode", or_null(state.mode)},
              {"requested_w", or_null(state.requested_w)},
              {"commanded_w", or_null(state.commanded_w)},
              {"guard", ride::guard_state_name(state.guard)},
              {"ramp", std::move(ramp)},
              {"road_grade_pct", or_null(state.road_grade_pct)},
              {"sent_grade_pct", or_null(state.sent_grade_pct)},
              {"gear", gear_json(state.gear)},
              {"power_match", Json{{"bias_w", or_null(state.power_match.bias_w)},
                                   {"correction_w", state.power_match.correction_w},
                                   {"state", ride::match_state_name(state.power_match.state)}}},
              {"clock_s", state.clock_s}};
}

}  // namespace tavrin::api

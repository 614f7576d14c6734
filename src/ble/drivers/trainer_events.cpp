/*
 * Turns decoded FTMS status messages into TrainerEvent values and tells which kinds mean that the
 * rider ended the ride. A Machine Status is sorted by its op code; changes of a target are scaled
 * from the protocol's units to the API's on the way, and codes without a case give no event. A
 * Training Status always gives an event, which carries the status by name. Nothing is remembered
 * between calls, so each event depends on its message alone.
 */
#include "ble/drivers/trainer_events.h"

namespace tavrin::ble::drivers {
namespace {

using codec::ftms::StatusOp;

// A target the trainer changed, in the unit the API gives it.
TrainerEvent target_changed(const codec::ftms::MachineStatus& status, const char* target, double resolution) {
  TrainerEvent event{TrainerEventKind::target_changed, codec::ftms::machine_status_name(status.op_code), target};
  // A status without a value still gives an event, with `value` absent, so listeners must cope
  // with a target change that has no number.
  if (status.value) event.value = static_cast<double>(*status.value) * resolution;
  return event;
}

}  // namespace

const char* trainer_event_name(TrainerEventKind kind) {
  switch (kind) {
    case TrainerEventKind::control_lost: return "control_lost";
    case TrainerEventKind::stopped_by_user: return "stopped_by_user";
    case TrainerEventKind::paused_by_user: return "paused_by_user";
    case TrainerEventKind::stopped_by_safety_key: return "stopped_by_safety_key";
    case TrainerEventKind::started_by_user: return "started_by_user";
    case TrainerEventKind::reset: return "reset";
    case TrainerEventKind::target_changed: return "target_changed";
    case TrainerEventKind::training_status: return "training_status";
  }
  // Reached only by a value outside the enumerators; each of them returns above.
  return "unknown";
}

std::optional<TrainerEvent> trainer_event_from(const codec::ftms::MachineStatus& status) {
  const auto name = codec::ftms::machine_status_name(status.op_code);
  switch (static_cast<StatusOp>(status.op_code)) {
    case StatusOp::control_permission_lost: return TrainerEvent{TrainerEventKind::control_lost, name};
    case StatusOp::reset: return TrainerEvent{TrainerEventKind::reset, name};
    case StatusOp::stopped_or_paused_by_user:
      // An absent value compares unequal to `pause`, so a message that doesn't say which of the
      // two happened counts as a stop.
      if (status.value == static_cast<std::int64_t>(codec::ftms::StopKind::pause))
        return TrainerEvent{TrainerEventKind::paused_by_user, name};
      return TrainerEvent{TrainerEventKind::stopped_by_user, name};
    case StatusOp::stopped_by_safety_key: return TrainerEvent{TrainerEventKind::stopped_by_safety_key, name};
    case StatusOp::started_or_resumed_by_user: return TrainerEvent{TrainerEventKind::started_by_user, name};
    case StatusOp::target_power_changed: return target_changed(status, "power", 1.0);
    // Raw 25 becomes 2.5 % here; for speed below, raw 2550 becomes 25.5 km/h, and for cadence raw
    // 180 becomes 90 rpm.
    case StatusOp::target_incline_changed: return target_changed(status, "incline", 0.1);
    case StatusOp::target_resistance_level_changed: return target_changed(status, "resistance", 0.1);
    case StatusOp::target_speed_changed: return target_changed(status, "speed", 0.01);
    case StatusOp::targeted_cadence_changed: return target_changed(status, "cadence", 0.5);
    case StatusOp::simulation_parameters_changed: {
      TrainerEvent event{TrainerEventKind::target_changed, name, "simulation"};
      // Of the simulation parameters only the grade is passed on: raw -150 gives -1.5 %.
      if (status.simulation) event.value = static_cast<double>(status.simulation->grade) * 0.01;
      return event;
    }
    default: return std::nullopt;
  }
}

TrainerEvent trainer_event_from(const codec::ftms::TrainingStatus& status) {
  TrainerEvent event{TrainerEventKind::training_status, "Training Status"};
  event.training_status = codec::ftms::training_status_name(status.status);
  return event;
}

bool stops_the_ride(TrainerEventKind kind) {
  return kind == TrainerEventKind::stopped_by_user || kind == TrainerEventKind::paused_by_user ||
         kind == TrainerEventKind::stopped_by_safety_key;
}

}  // namespace tavrin::ble::drivers

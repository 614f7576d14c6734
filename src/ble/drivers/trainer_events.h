#pragma once
#include <functional>
#include <optional>
#include <string>

#include "ble/codec/ftms_status.h"

namespace tavrin::ble::drivers {

// What a trainer reports of itself, unasked.
enum class TrainerEventKind {
  control_lost,           // it no longer takes our commands until we ask again
  stopped_by_user,        // stopped or paused on the trainer itself
  paused_by_user,
  stopped_by_safety_key,
  started_by_user,
  reset,
  target_changed,         // the trainer set a target of its own
  training_status,
};
// "control_lost", "stopped_by_user", ..., "training_status".
const char* trainer_event_name(TrainerEventKind kind);

struct TrainerEvent {
  TrainerEventKind kind = TrainerEventKind::control_lost;
  std::string description;               // as the standard names it: "Stopped by Safety Key"
  std::optional<std::string> target{};   // for target_changed: "power", "incline", "resistance", "simulation", ...
  std::optional<double> value{};         // its value: W, %, level, km/h, rpm; for simulation the grade in %
  std::optional<std::string> training_status{};  // for training_status: "idle", "watt_control", ...

  bool operator==(const TrainerEvent&) const = default;
};
using TrainerEventHandler = std::function<void(const TrainerEvent&)>;

// The event a Fitness Machine Status tells of; none for a spin-down status
// (the calibration's own) and for statuses nobody acts on.
std::optional<TrainerEvent> trainer_event_from(const codec::ftms::MachineStatus& status);
TrainerEvent trainer_event_from(const codec::ftms::TrainingStatus& status);

// The rider stopped the trainer on the trainer: what was set before is not
// to be sent again without the rider asking.
bool stops_the_ride(TrainerEventKind kind);

}  // namespace tavrin::ble::drivers

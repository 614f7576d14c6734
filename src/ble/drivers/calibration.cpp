/*
 * Maps the calibration enums to fixed lowercase names, and kind names back to their values. Each
 * name is spelled out in both directions, so a new kind needs matching entries in the switch and
 * in the parser.
 */
#include "ble/drivers/calibration.h"

namespace tavrin::ble::drivers {

const char* calibration_kind_name(CalibrationKind kind) {
  switch (kind) {
    case CalibrationKind::spin_down: return "spin_down";
    case CalibrationKind::zero_offset: return "zero_offset";
  }
  // Reached by a value outside the enumerators. The parser does not accept this text as a kind.
  return "unknown";
}

std::optional<CalibrationKind> parse_calibration_kind(std::string_view name) {
  if (name == "spin_down") return CalibrationKind::spin_down;
  if (name == "zero_offset") return CalibrationKind::zero_offset;
  return std::nullopt;
}

const char* calibration_phase_name(CalibrationPhase phase) {
  switch (phase) {
    case CalibrationPhase::requested: return "requested";
    case CalibrationPhase::speed_up: return "speed_up";
    case CalibrationPhase::coast: return "coast";
    case CalibrationPhase::done: return "done";
    case CalibrationPhase::failed: return "failed";
    case CalibrationPhase::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tavrin::ble::drivers

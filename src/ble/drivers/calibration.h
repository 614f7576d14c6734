#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/util/net.h"

namespace tavrin::ble::drivers {

// What a rider calibrates: a trainer's spin-down (how its flywheel coasts,
// for honest power), or the zero offset of a power meter or trainer (its
// reading with no load).
enum class CalibrationKind { spin_down, zero_offset };
// "spin_down", "zero_offset".
const char* calibration_kind_name(CalibrationKind kind);
std::optional<CalibrationKind> parse_calibration_kind(std::string_view name);

// Where a calibration stands: asked for; the rider speeds up into the
// trainer's window; the rider coasts; and the three ends.
enum class CalibrationPhase { requested, speed_up, coast, done, failed, cancelled };
// "requested", "speed_up", "coast", "done", "failed", "cancelled".
const char* calibration_phase_name(CalibrationPhase phase);

// One step as the device reports it; what it does not tell is absent.
struct CalibrationStep {
  CalibrationPhase phase = CalibrationPhase::requested;
  std::optional<double> target_low_kmh{};   // the speed to reach before coasting
  std::optional<double> target_high_kmh{};  // the speed not to pass, where the trainer names one
  std::optional<double> speed_kmh{};        // the current speed
  std::optional<double> temperature_c{};

  bool operator==(const CalibrationStep&) const = default;
};

// What the device measured.
struct CalibrationResult {
  std::optional<std::int64_t> spin_down_time_ms{};
  std::optional<std::int64_t> zero_offset{};  // the device's own raw units
  std::optional<double> temperature_c{};

  bool operator==(const CalibrationResult&) const = default;
};

// The device ended the calibration without a result; the message is its
// reason, fit for the rider.
class CalibrationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CalibrationProgress = std::function<void(const CalibrationStep&)>;

// A driver whose device calibrates. Loop only.
class Calibratable {
 public:
  virtual ~Calibratable() = default;
  // The kinds the device offers, as far as it has told; empty for none.
  virtual std::vector<CalibrationKind> calibration_kinds() const = 0;
  // Runs one calibration of a kind it offers to its end and answers the
  // result; each step the device reports goes to `progress` as it comes.
  // Throws CalibrationFailed with the device's reason. It waits on the
  // device for as long as the device takes: the caller bounds it, and a
  // cancellation unwinds it.
  virtual net::awaitable<CalibrationResult> calibrate(CalibrationKind kind, CalibrationProgress progress) = 0;
};

}  // namespace tavrin::ble::drivers

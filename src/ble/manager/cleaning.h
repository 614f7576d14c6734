#pragma once
#include <cstdint>
#include <optional>

#include "core/types/measurements.h"

namespace tavrin::ble::manager::cleaning {

// Past these a value is no measurement but a glitch of the device.
inline constexpr double MAX_CADENCE_RPM = 200.0;
inline constexpr double METER_MAX_POWER_W = 3000.0;
// A zero after non-zero values stands in for the previous value this long
// at most; a zero that lasts longer is real.
inline constexpr std::int64_t ZERO_HOLD_MS = 3000;
// Power reported while the cranks stand still longer than this is not the
// rider's.
inline constexpr std::int64_t STILL_CRANKS_MS = 2000;

// The memory of one value of a device's records.
struct Track {
  std::optional<double> last;              // the last value let through
  std::optional<std::int64_t> zero_since;  // ts of the first zero sent in the current run of zeros
};

struct TrainerState {
  Track power;
  Track cadence;
  std::optional<std::int64_t> still_since;  // ts since which the cadence let through is 0
};

struct CscState {
  Track cadence;
  Track speed;
  std::optional<std::int64_t> crank_event;
  std::optional<std::int64_t> wheel_event;
};

// Each takes a record as its device sent it and gives it back cleaned, with
// what was changed in its `quality`; the state carries what the next record
// is judged against. Time is the records' own `ts`. `max_power_w` is the top
// of the trainer's power range.
TrainerMeasurements clean(TrainerState& state, TrainerMeasurements record, double max_power_w);
CscMeasurements clean(CscState& state, CscMeasurements record);

}  // namespace tavrin::ble::manager::cleaning

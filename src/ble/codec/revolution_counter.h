#pragma once
#include <cstdint>
#include <optional>

namespace tavrin::ble::codec {

// One reading of a sensor's wrapping counters: cumulative revolutions and the
// time of the last revolution event, in the sensor's ticks.
struct RevolutionSample {
  std::uint32_t revolutions = 0;
  std::uint16_t event = 0;
};

// Revolutions and ticks between two samples.
struct RevolutionDelta {
  std::uint32_t revolutions = 0;
  std::uint32_t ticks = 0;  // 0: the sensor repeated its last event time
};

// Remembers the last sample of one counter pair (wheel or crank) and gives
// the movement since it. The masks absorb one wrap of each counter between
// two samples; more than one wrap cannot be told from the values.
class RevolutionCounter {
 public:
  explicit RevolutionCounter(std::uint32_t revolutions_mask) : revolutions_mask_(revolutions_mask) {}

  // Nothing on the first sample. A repeated event time gives 0 ticks and
  // keeps the remembered sample, so that revolutions counted meanwhile are
  // measured from the last sample that moved.
  std::optional<RevolutionDelta> update(RevolutionSample sample);

 private:
  std::uint32_t revolutions_mask_;
  std::optional<RevolutionSample> last_;
};

// km/h over a delta; 0.0 when the event time did not move.
double wheel_speed_kmh(RevolutionDelta delta, double wheel_circumference_m, double ticks_per_s);

// Whole revolutions per minute (truncated) over a delta; 0 when the event
// time did not move.
std::int64_t crank_cadence_rpm(RevolutionDelta delta, double ticks_per_s);

}  // namespace tavrin::ble::codec

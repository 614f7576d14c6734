#pragma once
#include <optional>

#include "core/types/measurements.h"

namespace tavrin::ride {

// A sample older than this is no cadence: its source has gone quiet or left.
inline constexpr double CADENCE_STALE_S = 3.0;

// The rider's cadence from the records that carry one: the trainer's own
// when it measures it, else a speed/cadence sensor's. Only a measured value
// counts; records without one are not a cadence of 0.
class CadenceSource {
 public:
  // A record of the trainer itself, or of another connected device.
  void observe_trainer(const TrainerMeasurements& record, double now);
  void observe_other(const Measurement& record, double now);
  std::optional<double> current(double now) const;

 private:
  struct Sample {
    double rpm;
    double at;
  };
  static std::optional<double> fresh(const std::optional<Sample>& sample, double now);
  std::optional<Sample> trainer_;
  std::optional<Sample> other_;
};

}  // namespace tavrin::ride

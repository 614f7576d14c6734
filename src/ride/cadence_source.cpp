/*
 * Keeps the latest cadence from the trainer and from other devices, stamped with the caller's
 * time, and prefers the trainer's while it is fresh.
 */
#include "ride/cadence_source.h"

#include <variant>

namespace tavrin::ride {

void CadenceSource::observe_trainer(const TrainerMeasurements& record, double now) {
  if (record.cadence) trainer_ = Sample{*record.cadence, now};
}

void CadenceSource::observe_other(const Measurement& record, double now) {
  if (const auto* csc = std::get_if<CscMeasurements>(&record); csc && csc->cadence)
    other_ = Sample{static_cast<double>(*csc->cadence), now};
}

std::optional<double> CadenceSource::fresh(const std::optional<Sample>& sample, double now) {
  // A sample exactly 3.0 s old still counts; one never received gives nothing.
  if (!sample || now - sample->at > CADENCE_STALE_S) return std::nullopt;
  return sample->rpm;
}

std::optional<double> CadenceSource::current(double now) const {
  if (const auto own = fresh(trainer_, now)) return own;
  return fresh(other_, now);
}

}  // namespace tavrin::ride

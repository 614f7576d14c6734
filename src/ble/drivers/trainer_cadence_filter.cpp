/*
 * Judges each sample against the raw cadence before it, so samples must be passed once each and in
 * order.
 */
#include "ble/drivers/trainer_cadence_filter.h"

namespace tavrin::ble::drivers {

std::optional<double> CadenceFilter::filter_cadence(std::optional<double> cadence, std::optional<double> power) {
  const auto previous = prev_raw_cadence_;
  // Stores the raw value, not the result: 0, 60, 60 at zero power gives 0, 0, 60.
  prev_raw_cadence_ = cadence;
  const bool previous_at_rest = !previous || *previous == 0;

  if (cadence && power && *power == 0 && previous_at_rest) return 0.0;
  if (cadence && previous && *previous == 0 && *cadence >= 100) cadence_spike_suppressed_ = true;
  if (power && *power > 0) cadence_spike_suppressed_ = false;
  if (cadence_spike_suppressed_) return 0.0;
  return cadence;
}

}  // namespace tavrin::ble::drivers

#pragma once
#include <optional>

namespace tavrin::ble::drivers {

// Trainers report a burst of cadence when the flywheel is nudged from rest
// with nobody pedalling. The filter holds cadence at 0 through such a burst
// and lets it through as soon as there is power behind it:
//  - cadence with zero power, straight after no or zero cadence, reads 0;
//  - a jump from 0 to 100 rpm or more starts a hold at 0, which the next
//    sample with power above 0 ends (that sample's own cadence passes).
class CadenceFilter {
 public:
  // The cadence to report for one sample of (raw cadence, power).
  std::optional<double> filter_cadence(std::optional<double> cadence, std::optional<double> power);

 private:
  std::optional<double> prev_raw_cadence_;
  bool cadence_spike_suppressed_ = false;
};

}  // namespace tavrin::ble::drivers

#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "ble/manager/cleaning.h"

namespace tavrin::ble::manager::cleaning {

// The cleaning of every device's records: each device's state, the power
// range of each trainer and the count of each fix since start. Records and
// ranges come from the loop alone; the counts are read from any thread.
class Cleaner {
 public:
  // Off, records pass as sent and nothing is counted.
  explicit Cleaner(bool enabled) : enabled_(enabled) {}
  // On unless TAVRIN_RAW_MEASUREMENTS is 1.
  Cleaner();

  bool enabled() const { return enabled_; }
  // A new link: nothing of the last one is held over it.
  void forget(const std::string& device_id);
  void set_max_power(const std::string& device_id, double max_power_w);

  TrainerMeasurements clean(const std::string& device_id, TrainerMeasurements record);
  CscMeasurements clean(const std::string& device_id, CscMeasurements record);
  // Heart rates and power meters' own records pass as sent.
  template <class Record>
  Record clean(const std::string&, Record record) {
    return record;
  }

  std::array<std::uint64_t, FIX_KINDS> counts() const;

 private:
  struct Device {
    TrainerState trainer;
    CscState csc;
    double max_power_w = METER_MAX_POWER_W;
  };
  void count(const Quality& quality);

  const bool enabled_;
  std::map<std::string, Device> devices_;
  std::array<std::atomic<std::uint64_t>, FIX_KINDS> counts_{};
};

}  // namespace tavrin::ble::manager::cleaning

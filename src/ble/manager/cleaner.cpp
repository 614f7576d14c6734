/*
 * Keeps the cleaning state per device and passes each record through the cleaning functions with
 * it. The corrections noted in a cleaned record's quality are then added to counters shared by all
 * devices. Switched off, records return before any state is touched.
 */
#include "ble/manager/cleaner.h"

#include <cstdlib>
#include <string_view>

namespace tavrin::ble::manager::cleaning {
namespace {

bool raw_measurements_asked() {
  // Only the exact text "1" asks for raw records; "true" leaves the cleaning on.
  const char* value = std::getenv("TAVRIN_RAW_MEASUREMENTS");
  return value && std::string_view(value) == "1";
}

}  // namespace

Cleaner::Cleaner() : Cleaner(!raw_measurements_asked()) {}

void Cleaner::forget(const std::string& device_id) {
  auto found = devices_.find(device_id);
  if (found == devices_.end()) return;
  // The trainer's range belongs to the device, not to the link.
  const double max_power_w = found->second.max_power_w;
  // With no previous value held, the first zero on the new link passes at once instead of being
  // replaced.
  found->second = Device{};
  found->second.max_power_w = max_power_w;
}

void Cleaner::set_max_power(const std::string& device_id, double max_power_w) {
  devices_[device_id].max_power_w = max_power_w;
}

TrainerMeasurements Cleaner::clean(const std::string& device_id, TrainerMeasurements record) {
  if (!enabled_) return record;
  // A device seen for the first time gets METER_MAX_POWER_W as its limit until set_max_power is
  // called.
  auto& device = devices_[device_id];
  record = cleaning::clean(device.trainer, std::move(record), device.max_power_w);
  count(record.quality);
  return record;
}

CscMeasurements Cleaner::clean(const std::string& device_id, CscMeasurements record) {
  if (!enabled_) return record;
  record = cleaning::clean(devices_[device_id].csc, std::move(record));
  count(record.quality);
  return record;
}

void Cleaner::count(const Quality& quality) {
  for (const auto& correction : quality.corrections)
    counts_[static_cast<std::size_t>(correction.fix)].fetch_add(1, std::memory_order_relaxed);
}

std::array<std::uint64_t, FIX_KINDS> Cleaner::counts() const {
  std::array<std::uint64_t, FIX_KINDS> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace tavrin::ble::manager::cleaning

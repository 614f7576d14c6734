#include "ble/manager/silent_link.h"

#include <algorithm>
#include <array>

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::manager::silent_link {

namespace {

// After the first recycle (whose wait is the threshold), the last one
// repeating.
constexpr std::array<double, 3> LATER_WAITS_S{30.0, 60.0, 300.0};

// The measurement services' own readable characteristics come first: a read
// there takes the path the measurements take. BlueZ keeps the Battery and
// Generic Access services to itself, so on Linux those two seldom help.
constexpr std::array<const char*, 7> QUESTIONS{
    stack::heart_rate::BODY_SENSOR_LOCATION_UUID,
    stack::csc::FEATURE_UUID,
    stack::cycling_power::FEATURE_UUID,
    stack::SENSOR_LOCATION_UUID,
    stack::ftms::FEATURE_UUID,
    stack::battery::LEVEL_UUID,
    stack::generic_access::DEVICE_NAME_UUID,
};

}  // namespace

double recycle_wait_s(double threshold_s, int recycles) noexcept {
  if (recycles <= 0) return threshold_s;
  const auto step = std::min<std::size_t>(static_cast<std::size_t>(recycles), LATER_WAITS_S.size()) - 1;
  return std::max(threshold_s, LATER_WAITS_S[step]);
}

std::optional<std::string_view> question_for(const stack::Client& link) {
  for (const char* uuid : QUESTIONS)
    if (link.has_characteristic(uuid)) return uuid;
  return std::nullopt;
}

}  // namespace tavrin::ble::manager::silent_link

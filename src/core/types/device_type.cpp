#include "core/types/device_type.h"

#include <algorithm>

namespace tavrin {
namespace {

// In the order of the enumerators.
constexpr std::array<std::string_view, 4> NAMES{"csc", "hrm", "power", "trainer"};
static_assert(std::ranges::is_sorted(NAMES), "the enumerators follow the order of their names");

}  // namespace

std::string_view device_type_name(DeviceType type) noexcept { return NAMES[static_cast<std::size_t>(type)]; }

std::optional<DeviceType> parse_device_type(std::string_view name) noexcept {
  for (const DeviceType type : DEVICE_TYPES)
    if (device_type_name(type) == name) return type;
  return std::nullopt;
}

}  // namespace tavrin

/*
 * Translates between device types and their names and defines comparison on those names, so both
 * operators go through device_type_name.
 */
#include "core/types/device_type.h"

namespace tavrin {
namespace {

// In the order of the kinds.
constexpr std::array<std::string_view, 4> KIND_NAMES{"csc", "hrm", "power", "trainer"};

}  // namespace

// For an unknown type the view points into the object itself, so it must not outlive that object.
std::string_view device_type_name(const DeviceType& type) noexcept {
  if (!type.kind_) return type.unknown_name_;
  return KIND_NAMES[static_cast<std::size_t>(*type.kind_)];
}

std::optional<DeviceType> parse_device_type(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const DeviceKind kind : DEVICE_KINDS)
    if (KIND_NAMES[static_cast<std::size_t>(kind)] == name) return DeviceType(kind);
  // Reached only when no kind matches, so an unknown type never holds a known name.
  return DeviceType(std::string(name));
}

bool operator==(const DeviceType& a, const DeviceType& b) noexcept {
  return device_type_name(a) == device_type_name(b);
}

std::strong_ordering operator<=>(const DeviceType& a, const DeviceType& b) noexcept {
  return device_type_name(a).compare(device_type_name(b)) <=> 0;
}

}  // namespace tavrin

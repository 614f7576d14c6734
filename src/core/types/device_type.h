#pragma once
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tavrin {

// The kinds of device the program scans for, connects and keeps connected,
// one device of each kind at a time. Declared in the order of their names,
// so that sets and maps of types go through them in that order (the
// start-up reconnects csc, hrm, power, trainer), as they always have.
enum class DeviceType { csc, hrm, power, trainer };

inline constexpr std::array<DeviceType, 4> DEVICE_TYPES{DeviceType::csc, DeviceType::hrm, DeviceType::power,
                                                        DeviceType::trainer};

// The name the API, the store and the logs use: "csc", "hrm", "power",
// "trainer". Every other part of the program holds the type itself.
std::string_view device_type_name(DeviceType type) noexcept;

// The type of that name, or nullopt for any other text (the API's and the
// store's strings are not checked where they are written).
std::optional<DeviceType> parse_device_type(std::string_view name) noexcept;

}  // namespace tavrin

// Log lines write a type by its name.
template <>
struct fmt::formatter<tavrin::DeviceType> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(tavrin::DeviceType type, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(tavrin::device_type_name(type), context);
  }
};

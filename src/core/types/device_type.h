#pragma once
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrin {

// The kinds of device the program scans for, drives and keeps connected,
// one device of each kind at a time.
enum class DeviceKind { csc, hrm, power, trainer };

// A device type: one of the kinds, or a type a caller named that the
// program does not know. The API passes such a name through unchecked: the
// device connects without a driver, and is stored, logged and reconnected
// under that name, which is therefore kept as given. A kind is held as the
// kind alone. Types compare and order by their names, as they always have
// (the start-up reconnects csc, hrm, power, trainer in that order).
class DeviceType {
 public:
  static const DeviceType csc;
  static const DeviceType hrm;
  static const DeviceType power;
  static const DeviceType trainer;

  constexpr DeviceType(DeviceKind kind) noexcept : kind_(kind) {}

  // The kind, or nullopt for a type the program does not know.
  std::optional<DeviceKind> kind() const noexcept { return kind_; }

  friend bool operator==(const DeviceType& a, const DeviceType& b) noexcept;
  friend std::strong_ordering operator<=>(const DeviceType& a, const DeviceType& b) noexcept;

 private:
  explicit DeviceType(std::string unknown_name) : unknown_name_(std::move(unknown_name)) {}
  friend std::optional<DeviceType> parse_device_type(std::string_view name);
  friend std::string_view device_type_name(const DeviceType& type) noexcept;

  std::optional<DeviceKind> kind_;
  std::string unknown_name_;  // only without a kind
};

inline constexpr DeviceType DeviceType::csc{DeviceKind::csc};
inline constexpr DeviceType DeviceType::hrm{DeviceKind::hrm};
inline constexpr DeviceType DeviceType::power{DeviceKind::power};
inline constexpr DeviceType DeviceType::trainer{DeviceKind::trainer};

inline constexpr std::array<DeviceKind, 4> DEVICE_KINDS{DeviceKind::csc, DeviceKind::hrm, DeviceKind::power,
                                                        DeviceKind::trainer};

// The one pair of conversions, for the API, the store and the logs: a kind
// is "csc", "hrm", "power" or "trainer"; any other name is a type the
// program does not know; an empty name is no type.
std::string_view device_type_name(const DeviceType& type) noexcept;
std::optional<DeviceType> parse_device_type(std::string_view name);

}  // namespace tavrin

// Log lines write a type by its name.
template <>
struct fmt::formatter<tavrin::DeviceType> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tavrin::DeviceType& type, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(tavrin::device_type_name(type), context);
  }
};

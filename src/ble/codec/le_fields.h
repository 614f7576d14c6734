#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::ble::codec {

// A little-endian unsigned field of `width` bytes (at most 4) at `pos`.
// Sensors in the field send values cut short, and their readers accept them:
// a byte missing at the end reads as zero, so a field wholly past the end
// reads 0.
constexpr std::uint32_t read_le_or_zero(std::span<const std::uint8_t> value, std::size_t pos, std::size_t width) {
  std::uint32_t field = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (pos + i >= value.size()) break;
    field |= static_cast<std::uint32_t>(value[pos + i]) << (8 * i);
  }
  return field;
}

}  // namespace tavrin::ble::codec

/*
 * Converts between byte vectors and spaced hex text, so that tests can write and compare raw
 * values readably.
 */
#pragma once
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// "16 3C 00 04" -> bytes.
inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Splits on whitespace, so empty text gives no bytes; a token that does not start as hex makes
  // std::stoul throw.
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// bytes -> "16 3C 00 04".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first: 0x3C gives '3', then 'C'.
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace tavrin::testing

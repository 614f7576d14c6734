/*
 * Draws 15 random bytes through fill_random and spells them in a 64-letter alphabet, six bits to a
 * letter.
 */
#include "api/socketio/random_id.h"

#include <array>
#include <cstdint>

#include "api/socketio/random_id_system.h"

namespace tavrin::api::socketio {

std::string random_id() {
  std::array<std::uint8_t, 15> bytes{};
  fill_random(bytes);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  id.reserve(20);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make four letters, so 15 bytes need no padding; the bytes 0, 0, 1 give "AAAB".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id.push_back(alphabet[(group >> shift) & 0x3F]);
  }
  return id;
}

}  // namespace tavrin::api::socketio

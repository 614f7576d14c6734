/*
 * Builds the two, four or ten bytes that precede a text payload, picking the length form from the
 * payload size.
 */
#include "api/socketio/websocket_frame.h"

#include <cstdint>

namespace tavrin::socketio::websocket_frame {
namespace {

constexpr unsigned char FIN_TEXT = 0x81;
constexpr std::size_t LONGEST_SHORT_LENGTH = 125;
// In the second byte 126 and 127 announce an extended length, which is why a direct length ends at
// 125.
constexpr unsigned char LENGTH_16 = 126;
constexpr unsigned char LENGTH_64 = 127;

}  // namespace

Header text_frame_header(std::size_t payload_size) {
  Header header;
  header.bytes[0] = FIN_TEXT;
  // The extended length is big-endian, in the fewest bytes that hold it.
  std::size_t length_bytes = 0;
  if (payload_size <= LONGEST_SHORT_LENGTH) {
    header.bytes[1] = static_cast<unsigned char>(payload_size);
  } else if (payload_size <= UINT16_MAX) {
    header.bytes[1] = LENGTH_16;
    length_bytes = 2;
  } else {
    header.bytes[1] = LENGTH_64;
    length_bytes = 8;
  }
  // Widened so that the shift by 56 is defined even where size_t has 32 bits. A payload of 300
  // gives 126, 0x01, 0x2C and a header size of 4.
  const auto length = static_cast<std::uint64_t>(payload_size);
  for (std::size_t i = 0; i < length_bytes; ++i)
    header.bytes[2 + i] = static_cast<unsigned char>(length >> (8 * (length_bytes - 1 - i)));
  header.size = 2 + length_bytes;
  return header;
}

}  // namespace tavrin::socketio::websocket_frame

#pragma once
#include <array>
#include <cstddef>

// The header of a WebSocket frame as a server sends it (RFC 6455 5.2):
// final, unmasked, uncompressed. Pure function: no I/O.
namespace tavrin::socketio::websocket_frame {

// The longest header: two bytes and a 64-bit length.
inline constexpr std::size_t MAX_HEADER_SIZE = 10;

struct Header {
  std::array<unsigned char, MAX_HEADER_SIZE> bytes{};
  std::size_t size = 0;
};

// The header of one whole text frame carrying `payload_size` bytes.
Header text_frame_header(std::size_t payload_size);

}  // namespace tavrin::socketio::websocket_frame

#pragma once
// The server's own WebSocket text frames (RFC 6455 section 5.2: final,
// unmasked, no extensions). Beast still does the opening handshake, the
// reading and the closing; writing the data frames ourselves lets a
// session's backlog go out in one gather write and lets the thread that
// queues a packet write it at once when the session's writer is idle.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::socketio::websocket_frame {

// At most 2 + 8 bytes.
using Header = std::array<std::uint8_t, 10>;

// Fills `header` for a text frame of `payload_size` bytes; its length.
std::size_t text_header(std::size_t payload_size, Header& header);

// Header plus payload.
std::size_t frame_size(std::size_t payload_size);

// A socket the frames are written to from outside its I/O thread: a
// duplicate of the connection's descriptor, so that it stays valid for as
// long as this object lives, whoever closes the original.
class DirectSocket {
 public:
  explicit DirectSocket(int fd);
  DirectSocket(const DirectSocket&) = delete;
  DirectSocket& operator=(const DirectSocket&) = delete;
  ~DirectSocket();

  bool valid() const noexcept { return fd_ >= 0; }
  // Writes the frame of `payload` without waiting; the bytes of the frame
  // that went out (0 when the socket buffer is full or the connection
  // failed: the transport's writer then sends the rest or meets the error).
  std::size_t send_now(std::string_view payload) const noexcept;

 private:
  int fd_;
};

}  // namespace tavrin::socketio::websocket_frame

#include "api/socketio/websocket_frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tavrin::socketio::websocket_frame {

std::size_t text_header(std::size_t payload_size, Header& header) {
  constexpr std::uint8_t FIN_TEXT = 0x81;
  header[0] = FIN_TEXT;
  if (payload_size < 126) {
    header[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header[3] = static_cast<std::uint8_t>(payload_size);
    return 4;
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload_size) >> (56 - 8 * i));
  return 10;
}

std::size_t frame_size(std::size_t payload_size) {
  Header header;
  return text_header(payload_size, header) + payload_size;
}

DirectSocket::DirectSocket(int fd) : fd_(fd >= 0 ? ::dup(fd) : -1) {}

DirectSocket::~DirectSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t DirectSocket::send_now(std::string_view payload) const noexcept {
  Header header;
  iovec parts[2] = {{header.data(), text_header(payload.size(), header)},
                    {const_cast<char*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const auto sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace tavrin::socketio::websocket_frame

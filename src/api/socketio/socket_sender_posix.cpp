/*
 * Duplicates, writes and closes a socket descriptor through POSIX calls, gathering the buffers of
 * one send into a single sendmsg().
 */
#include "api/socketio/socket_sender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tavrin::api::socketio {

SocketSender SocketSender::duplicate(NativeHandle socket, boost::system::error_code& ec) {
  const int handle = ::dup(socket);
  if (handle < 0) {
    ec.assign(errno, boost::system::system_category());
    return {};
  }
  ec = {};
  return SocketSender(handle);
}

std::size_t SocketSender::send(std::span<const net::const_buffer> buffers, boost::system::error_code& ec) {
  thread_local std::vector<iovec> parts;
  parts.clear();
  for (const auto& buffer : buffers)
    parts.push_back({const_cast<void*>(buffer.data()), buffer.size()});
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  for (;;) {
    // Non-blocking by flag for this call only: dup() shares the file status flags, so O_NONBLOCK
    // would change the connection's handle too.
    const auto written = ::sendmsg(handle_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written >= 0) {
      // A short write is success too: 3000 of 5000 bytes taken returns 3000 with `ec` clear.
      ec = {};
      return static_cast<std::size_t>(written);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = net::error::would_block;
    else ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

void SocketSender::close() noexcept {
  // Cleared first, so a repeated call cannot close a reused number.
  if (std::exchange(open_, false)) ::close(handle_);
}

}  // namespace tavrin::api::socketio

/*
 * Gives a socket a second handle in the same process and writes to it without blocking. A sender
 * comes from duplicate(), is used through send() and gives its handle up in close(). Failures are
 * reported through `ec`, which success clears.
 */
#include "api/socketio/socket_sender.h"

#include <winsock2.h>

#include <utility>
#include <vector>

namespace tavrin::api::socketio {

SocketSender SocketSender::duplicate(NativeHandle socket, boost::system::error_code& ec) {
  WSAPROTOCOL_INFOW info;
  if (::WSADuplicateSocketW(socket, ::GetCurrentProcessId(), &info) != 0) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    return {};
  }
  const SOCKET handle = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  if (handle == INVALID_SOCKET) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    return {};
  }
  // send() counts on a full socket failing with WSAEWOULDBLOCK instead of holding up its thread.
  u_long non_blocking = 1;
  if (::ioctlsocket(handle, FIONBIO, &non_blocking) != 0) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    ::closesocket(handle);
    return {};
  }
  ec = {};
  return SocketSender(handle);
}

std::size_t SocketSender::send(std::span<const net::const_buffer> buffers, boost::system::error_code& ec) {
  // Kept per thread so that its capacity is reused and concurrent sends do not share it.
  thread_local std::vector<WSABUF> parts;
  parts.clear();
  for (const auto& buffer : buffers)
    parts.push_back({static_cast<ULONG>(buffer.size()), static_cast<CHAR*>(const_cast<void*>(buffer.data()))});
  DWORD written = 0;
  if (::WSASend(handle_, parts.data(), static_cast<DWORD>(parts.size()), &written, 0, nullptr, nullptr) == 0) {
    ec = {};
    // This can be less than the buffers hold; the caller continues from there.
    return written;
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) ec = net::error::would_block;
  else ec.assign(error, boost::system::system_category());
  return 0;
}

void SocketSender::close() noexcept {
  // The flag makes a repeated close harmless: the system may have given the same handle value to
  // another socket by then.
  if (std::exchange(open_, false)) ::closesocket(handle_);
}

}  // namespace tavrin::api::socketio

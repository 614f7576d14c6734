#pragma once
#include <cstddef>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/util/net.h"

namespace tavrin::api::socketio {

// A connection's socket opened a second time, for writing from threads that
// are not the connection's. The connection closes its own handle when it
// likes (Beast does, on a close handshake or a protocol error); a thread
// writing through that handle could then write into whatever connection the
// system opened next under the same number. This handle stays valid until
// its owner closes it.
class SocketSender {
 public:
  using NativeHandle = net::ip::tcp::socket::native_handle_type;

  // A second handle on `socket`; an empty sender (and `ec` set) when the
  // system refuses one.
  static SocketSender duplicate(NativeHandle socket, boost::system::error_code& ec);

  SocketSender() = default;
  SocketSender(SocketSender&& other) noexcept;
  SocketSender& operator=(SocketSender&& other) noexcept;
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;
  ~SocketSender();

  explicit operator bool() const noexcept { return open_; }

  // Writes what the socket takes at once, never waiting: the bytes
  // written, with `ec` net::error::would_block when it took none. A closed
  // peer is an error, never a signal.
  std::size_t send(std::span<const net::const_buffer> buffers, boost::system::error_code& ec);

  void close() noexcept;

 private:
  // The system's own handle type: on Windows, Asio's NativeHandle wraps it
  // in a class that has no empty value.
  using Handle = boost::asio::detail::socket_type;

  explicit SocketSender(NativeHandle handle) : handle_(handle), open_(true) {}

  Handle handle_{};
  bool open_ = false;
};

}  // namespace tavrin::api::socketio

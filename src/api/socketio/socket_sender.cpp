/*
 * Moving a sender passes on the duty to close: the source's open_ turns false, so its destructor
 * does nothing.
 */
#include "api/socketio/socket_sender.h"

#include <utility>

namespace tavrin::api::socketio {

SocketSender::SocketSender(SocketSender&& other) noexcept
    : handle_(other.handle_), open_(std::exchange(other.open_, false)) {}

SocketSender& SocketSender::operator=(SocketSender&& other) noexcept {
  if (this != &other) {
    // Without this the handle held so far would leak.
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

SocketSender::~SocketSender() { close(); }

}  // namespace tavrin::api::socketio

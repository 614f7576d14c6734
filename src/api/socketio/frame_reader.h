#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/socketio/websocket_frame.h"
#include "core/util/net.h"

namespace tavrin::api::socketio {

// What a server reads from one WebSocket client: its frames unmasked, its
// messages joined from their fragments, and the control frames that come
// between them. It does no I/O: its owner reads from the socket into
// prepare(), commit()s what came, and takes what is whole from next().
class FrameReader {
 public:
  enum class Kind {
    incomplete,  // more bytes are needed
    text,        // a whole message, valid UTF-8
    binary,
    ping,
    pong,
    close,   // the client closes with `code` (CLOSE_NO_STATUS when it gave none)
    failed,  // the client broke the protocol: the server closes with `code`
  };
  struct Item {
    Kind kind = Kind::incomplete;
    // A message's or a control frame's payload, valid until the next call.
    std::string_view payload;
    std::uint16_t code = 0;
  };

  // A message longer than `max_message` (whole or in fragments) is refused
  // with CLOSE_TOO_BIG.
  explicit FrameReader(std::size_t max_message);

  // Room for the next read from the socket.
  net::mutable_buffer prepare();
  void commit(std::size_t bytes);

  // The next whole message or control frame. After `close` or `failed`
  // nothing more is to be read.
  Item next();

 private:
  Item fail(std::uint16_t code);
  Item message(Kind kind, std::string_view payload);

  const std::size_t max_message_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;  // the bytes read and not yet taken are [begin_, end_)
  std::size_t end_ = 0;
  std::size_t used_ = 0;    // bytes from begin_ that the last item was read from
  std::size_t wanted_ = 0;  // bytes the frame at begin_ needs in all, when known
  // A message arriving in fragments: its kind and its payload so far.
  std::optional<Kind> fragmented_;
  std::string fragments_;
  bool fragments_taken_ = false;  // the last item was fragments_, cleared on the next call
};

}  // namespace tavrin::api::socketio

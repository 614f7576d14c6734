#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/socketio/websocket_frame.h"
#include "core/util/net.h"

namespace tavrin::api::socketio {

// One encoded Engine.IO packet; an emit shares one buffer among every
// session it is queued on.
using OutgoingPacket = std::shared_ptr<const std::string>;

// The byte stream that a server writes on one WebSocket, cut into whole
// frames: the data frames (text) it is given, in order, and its own
// control frames (pong, close) between two of them, never inside one. It
// does no I/O and takes no lock: its owner asks for the next bytes, writes
// what the socket takes, says how many, and does one write at a time.
class FrameWriter {
 public:
  // Data frames per write: two buffers each, well within what one system
  // call takes.
  static constexpr std::size_t MAX_DATA_FRAMES = 32;

  // Answers a ping. Pings that come faster than their pongs can leave get
  // one pong, for the latest (RFC 6455 5.5.3 allows it); none once the
  // stream is closing. A payload beyond a control frame's is cut short.
  void pong(std::string_view payload);
  // The stream ends with a close frame carrying `code` (nothing for
  // CLOSE_NO_STATUS): after the frame in progress, a pong waiting and the
  // data frames given from then on; nothing goes after it.
  void close(std::uint16_t code);

  // The bytes to write next: the rest of the frame in progress, a pong,
  // the data frames of `data` (oldest first, up to MAX_DATA_FRAMES), then
  // the close frame once every data frame is in. Empty when there is
  // nothing to write. The buffers are valid, and the packets of `data`
  // must stay where they are, until written() has been called.
  std::span<const net::const_buffer> next(std::span<const OutgoingPacket* const> data);
  // `bytes` of what next() gave were written. Answers how many data frames
  // of `data` the writer has taken: those written whole and one begun,
  // which it keeps until it is through; none of them is to be given again.
  std::size_t written(std::size_t bytes);

  // A frame is half written: the socket must be given nothing but its rest.
  bool mid_frame() const { return current_.has_value(); }
  // The close frame is written whole: the stream has ended.
  bool finished() const { return finished_; }

 private:
  enum class Kind : unsigned char { data, pong, close };
  // A control frame whole, header and payload.
  struct ControlFrame {
    std::array<unsigned char, 2 + websocket_frame::MAX_CONTROL_PAYLOAD> bytes{};
    std::size_t size = 0;
  };
  // A frame begun and not finished.
  struct InProgress {
    Kind kind;
    OutgoingPacket data;               // a data frame's payload
    websocket_frame::Header header;    // a data frame's header
    ControlFrame control;              // a control frame
    std::size_t written = 0;
  };
  // What the last next() gave, frame by frame.
  struct Planned {
    Kind kind;
    std::size_t size;             // bytes of it given
    const OutgoingPacket* data;   // a data frame of `data`; null for the frame in progress
  };

  static ControlFrame control_frame(websocket_frame::Opcode opcode, std::span<const unsigned char> payload);
  void plan(Kind kind, std::size_t size, const OutgoingPacket* data);
  void give(const void* bytes, std::size_t size);

  std::optional<InProgress> current_;
  std::optional<ControlFrame> pong_;
  std::optional<ControlFrame> close_;
  bool closing_ = false;
  bool finished_ = false;

  std::array<Planned, MAX_DATA_FRAMES + 3> planned_;
  std::size_t plan_size_ = 0;
  bool plan_continues_ = false;  // the first planned frame is the one in progress
  std::array<websocket_frame::Header, MAX_DATA_FRAMES> headers_;
  std::array<net::const_buffer, 2 * MAX_DATA_FRAMES + 4> buffers_;
  std::size_t buffer_count_ = 0;
};

}  // namespace tavrin::api::socketio

/*
 * Holds the socket's bytes in one buffer and parses frames where they lie. prepare() makes room at
 * the end, commit() counts what arrived, and next() can be called until it answers incomplete. A
 * finished item is passed over only at the following prepare() or next(), because its payload may
 * point into the buffer. Fragments are copied out and joined in fragments_, so control frames can
 * come between them.
 */
#include "api/socketio/frame_reader.h"

#include <algorithm>
#include <span>
#include <utility>

namespace tavrin::api::socketio {
namespace {

namespace frame = websocket_frame;

// The least room offered to a read: most clients' frames are far smaller.
constexpr std::size_t READ_SIZE = 4096;

}  // namespace

FrameReader::FrameReader(std::size_t max_message) : max_message_(max_message) {}

net::mutable_buffer FrameReader::prepare() {
  begin_ += std::exchange(used_, 0);
  // With nothing pending, starting again at the front spares the copy below.
  if (begin_ == end_) begin_ = end_ = 0;
  // For example, 10000 bytes wanted and 1000 pending ask for 9000 bytes of room rather than 4096.
  const std::size_t pending = end_ - begin_;
  // A frame whose header has come is read whole before it is taken.
  const std::size_t room = std::max(READ_SIZE, wanted_ > pending ? wanted_ - pending : 0);
  if (buffer_.size() - end_ < room) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    begin_ = 0;
    end_ = pending;
    if (buffer_.size() - end_ < room) buffer_.resize(end_ + room);
  }
  return net::buffer(buffer_.data() + end_, buffer_.size() - end_);
}

void FrameReader::commit(std::size_t bytes) { end_ += bytes; }

FrameReader::Item FrameReader::next() {
  begin_ += std::exchange(used_, 0);
  if (std::exchange(fragments_taken_, false)) fragments_.clear();
  for (;;) {
    const std::span<const unsigned char> pending(buffer_.data() + begin_, end_ - begin_);
    frame::ClientHeader header;
    switch (frame::read_client_header(pending, header)) {
      case frame::HeaderStatus::incomplete:
        wanted_ = 0;
        return {};
      case frame::HeaderStatus::invalid:
        return fail(frame::CLOSE_PROTOCOL_ERROR);
      case frame::HeaderStatus::complete:
        break;
    }
    // fragments_ never outgrows max_message_, as each piece passes the size check first, so the
    // subtraction cannot wrap. With a limit of 100 and 60 held, a continuation of 41 is refused.
    const bool data = header.opcode == frame::Opcode::text || header.opcode == frame::Opcode::binary ||
                      header.opcode == frame::Opcode::continuation;
    // Refused from its header: a client need not send a message too big to
    // be taken before it hears so.
    if (data && header.payload_size > max_message_ - fragments_.size()) return fail(frame::CLOSE_TOO_BIG);
    const std::size_t size = header.size + static_cast<std::size_t>(header.payload_size);
    if (pending.size() < size) {
      wanted_ = size;
      return {};
    }
    wanted_ = 0;
    const std::span<unsigned char> payload(buffer_.data() + begin_ + header.size,
                                           static_cast<std::size_t>(header.payload_size));
    // Unmasking changes the buffer in place, so it must happen once per frame: the return above
    // for a partial frame has to come before it.
    frame::apply_mask(payload, header.mask);
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    used_ = size;
    switch (header.opcode) {
      case frame::Opcode::ping:
        return {Kind::ping, text};
      case frame::Opcode::pong:
        return {Kind::pong, text};
      case frame::Opcode::close: {
        if (text.empty()) return {Kind::close, {}, frame::CLOSE_NO_STATUS};
        if (text.size() < 2) return fail(frame::CLOSE_PROTOCOL_ERROR);
        // The code comes in network byte order: 0x03 0xE8 is 1000.
        const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!frame::valid_close_code(code)) return fail(frame::CLOSE_PROTOCOL_ERROR);
        if (!frame::valid_utf8(text.substr(2))) return fail(frame::CLOSE_INVALID_PAYLOAD);
        return {Kind::close, text.substr(2), code};
      }
      case frame::Opcode::text:
      case frame::Opcode::binary: {
        if (fragmented_) return fail(frame::CLOSE_PROTOCOL_ERROR);
        const auto kind = header.opcode == frame::Opcode::text ? Kind::text : Kind::binary;
        if (header.fin) return message(kind, text);
        fragmented_ = kind;
        fragments_.assign(text);
        break;
      }
      case frame::Opcode::continuation:
        if (!fragmented_) return fail(frame::CLOSE_PROTOCOL_ERROR);
        fragments_.append(text);
        if (header.fin) {
          // The item views fragments_, so clearing waits for the next call.
          fragments_taken_ = true;
          return message(*std::exchange(fragmented_, std::nullopt), fragments_);
        }
        break;
    }
    // A fragment that ends no message has been copied, so its bytes can go now and the loop tries
    // the next frame.
    begin_ += std::exchange(used_, 0);
  }
}

FrameReader::Item FrameReader::fail(std::uint16_t code) { return {Kind::failed, {}, code}; }

FrameReader::Item FrameReader::message(Kind kind, std::string_view payload) {
  // Checked on the joined message, since a character may be split between two fragments.
  if (kind == Kind::text && !frame::valid_utf8(payload)) return fail(frame::CLOSE_INVALID_PAYLOAD);
  return {kind, payload};
}

}  // namespace tavrin::api::socketio

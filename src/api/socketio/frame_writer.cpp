/*
 * Plans each write in next() and settles it in written(). next() gathers pointers to frame bytes
 * and notes in planned_ what each frame contributes. written() walks that plan with the count the
 * socket took and keeps a frame cut short in current_, and the following next() starts with the
 * rest of it. The two calls must alternate, as written() reads the plan that the last next() left.
 */
#include "api/socketio/frame_writer.h"

#include <algorithm>

namespace tavrin::api::socketio {
namespace frame = websocket_frame;

// The payload must be at most MAX_CONTROL_PAYLOAD long, the room that the array has beside the
// header; pong() cuts its own to that.
FrameWriter::ControlFrame FrameWriter::control_frame(frame::Opcode opcode, std::span<const unsigned char> payload) {
  ControlFrame control;
  const auto header = frame::frame_header(opcode, payload.size());
  const auto end = std::copy_n(header.bytes.begin(), header.size, control.bytes.begin());
  std::copy(payload.begin(), payload.end(), end);
  control.size = header.size + payload.size();
  return control;
}

void FrameWriter::pong(std::string_view payload) {
  if (closing_) return;
  const auto size = std::min(payload.size(), frame::MAX_CONTROL_PAYLOAD);
  pong_ = control_frame(frame::Opcode::pong, {reinterpret_cast<const unsigned char*>(payload.data()), size});
}

void FrameWriter::close(std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  const std::array<unsigned char, 2> status{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  close_ = control_frame(frame::Opcode::close,
                         code == frame::CLOSE_NO_STATUS ? std::span<const unsigned char>() : std::span<const unsigned char>(status));
}

void FrameWriter::plan(Kind kind, std::size_t size, const OutgoingPacket* data) {
  planned_[plan_size_++] = Planned{kind, size, data};
}

void FrameWriter::give(const void* bytes, std::size_t size) { buffers_[buffer_count_++] = net::const_buffer(bytes, size); }

std::span<const net::const_buffer> FrameWriter::next(std::span<const OutgoingPacket* const> data) {
  plan_size_ = buffer_count_ = 0;
  plan_continues_ = current_.has_value();
  if (current_) {
    auto& frame = *current_;
    if (frame.kind == Kind::data) {
      const auto& payload = *frame.data;
      // written counts header and payload together. With a 4-byte header, written at 1 leaves 3
      // header bytes and the whole payload; written at 10 leaves no header and starts 6 bytes into
      // the payload.
      const auto header_left = frame.header.size - std::min(frame.written, frame.header.size);
      if (header_left > 0) give(frame.header.bytes.data() + frame.header.size - header_left, header_left);
      const auto payload_done = frame.written - (frame.header.size - header_left);
      give(payload.data() + payload_done, payload.size() - payload_done);
      plan(Kind::data, frame.header.size + payload.size() - frame.written, nullptr);
    } else {
      give(frame.control.bytes.data() + frame.written, frame.control.size - frame.written);
      plan(frame.kind, frame.control.size - frame.written, nullptr);
    }
    // Nothing goes after the close frame.
    if (frame.kind == Kind::close) return {buffers_.data(), buffer_count_};
  }
  if (finished_) return {};
  if (pong_) {
    give(pong_->bytes.data(), pong_->size);
    plan(Kind::pong, pong_->size, nullptr);
  }
  // The cap keeps buffers_ in bounds: 64 for 32 data frames, and up to four for the frame in
  // progress, a pong and the close.
  const auto count = std::min(data.size(), MAX_DATA_FRAMES);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& payload = **data[i];
    // Kept in a member, since the buffers point to the header until the write is over.
    headers_[i] = frame::text_frame_header(payload.size());
    give(headers_[i].bytes.data(), headers_[i].size);
    give(payload.data(), payload.size());
    plan(Kind::data, headers_[i].size + payload.size(), data[i]);
  }
  // With 40 packets given, 32 go now and the close waits for a call that fits the rest.
  if (close_ && count == data.size()) {
    give(close_->bytes.data(), close_->size);
    plan(Kind::close, close_->size, nullptr);
  }
  return {buffers_.data(), buffer_count_};
}

std::size_t FrameWriter::written(std::size_t bytes) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < plan_size_ && bytes > 0; ++i) {
    const auto& planned = planned_[i];
    const bool continued = i == 0 && plan_continues_;
    const auto part = std::min(bytes, planned.size);
    bytes -= part;
    if (!continued) {
      // A data frame is taken once begun, as current_ then shares its packet. With frames of 10
      // and 20 bytes and 15 written, both are taken and current_ holds the second with written at
      // 5.
      if (planned.kind == Kind::data) {
        ++taken;
        if (part < planned.size)
          current_ = InProgress{Kind::data, *planned.data, frame::text_frame_header((*planned.data)->size()), {}, 0};
      } else {
        // A control frame cut short moves to current_, which frees pong_ for a newer ping.
        auto& waiting = planned.kind == Kind::pong ? pong_ : close_;
        if (part < planned.size) current_ = InProgress{planned.kind, {}, {}, *waiting, 0};
        waiting.reset();
      }
    }
    if (part < planned.size) {
      current_->written += part;
      break;
    }
    if (planned.kind == Kind::close) finished_ = true;
    if (continued) current_.reset();
  }
  plan_size_ = buffer_count_ = 0;
  return taken;
}

}  // namespace tavrin::api::socketio

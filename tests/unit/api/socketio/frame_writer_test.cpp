#include "api/socketio/frame_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::api::socketio {
namespace {

namespace frame = websocket_frame;

// A socket that takes at most a few bytes per write, in turn from `takes`.
struct FakeSocket {
  std::vector<std::size_t> takes;
  std::size_t turn = 0;
  std::string bytes;  // everything written, in order

  std::size_t send(std::span<const net::const_buffer> buffers) {
    auto room = takes[turn++ % takes.size()];
    const auto before = bytes.size();
    for (const auto& buffer : buffers) {
      const auto part = std::min(room, buffer.size());
      bytes.append(static_cast<const char*>(buffer.data()), part);
      room -= part;
    }
    return bytes.size() - before;
  }
};

// The owner's side, as a session does it: a queue of data frames, pings
// answered, a close that drops what is still queued, one write at a time.
struct Owner {
  FrameWriter writer;
  FakeSocket socket;
  std::deque<OutgoingPacket> queue;
  std::vector<std::string> taken;  // data frames the writer took, in order

  // One write; false when there was nothing to write.
  bool write() {
    std::vector<const OutgoingPacket*> data;
    for (const auto& packet : queue) data.push_back(&packet);
    const auto buffers = writer.next(data);
    if (buffers.empty()) return false;
    const auto n = writer.written(socket.send(buffers));
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(*queue.front());
      queue.pop_front();
    }
    return true;
  }
};

// One step of an interleaving.
struct Send { std::string text; };
struct Ping { std::string payload; };
struct Close { std::uint16_t code; };
struct Write { int times = 1; };
using Step = std::variant<Send, Ping, Close, Write>;

// A frame parsed back from what the server wrote.
struct Frame {
  unsigned char first_byte;
  std::string payload;
};

// The frames of `bytes` that are whole, and how many bytes follow the last
// of them: the beginning of one more frame.
std::pair<std::vector<Frame>, std::size_t> parse_frames(const std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      header += length == 126 ? 2 : 8;
      if (bytes.size() - at < header) break;
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
    }
    if (bytes.size() - at < header + length) break;
    frames.push_back({byte(0), bytes.substr(at + header, length)});
    at += header + length;
  }
  return {frames, bytes.size() - at};
}

struct Interleaving {
  std::string name;
  std::vector<Step> steps;
};

std::string payload_of(std::size_t size, char fill) { return std::string(size, fill); }

const std::vector<Interleaving> interleavings = {
    {"data_only", {Send{"42[\"a\",1]"}, Send{payload_of(300, 'b')}, Write{}, Send{"c"}}},
    {"ping_before_any_data", {Ping{"p1"}, Send{"after"}}},
    {"ping_while_a_frame_is_half_written", {Send{payload_of(200, 'x')}, Write{}, Ping{"p1"}, Send{"y"}, Write{2}}},
    {"pings_faster_than_pongs_leave",
     {Send{payload_of(150, 'x')}, Write{}, Ping{"p1"}, Ping{"p2"}, Write{}, Ping{"p3"}, Send{"y"}, Write{3}, Ping{"p4"}}},
    {"ping_while_a_pong_is_half_written", {Ping{payload_of(100, 'a')}, Write{}, Ping{"b"}, Send{"z"}, Write{4}}},
    {"empty_ping", {Send{"x"}, Ping{""}, Send{"y"}}},
    {"a_long_ping_is_cut_to_a_control_frame", {Ping{payload_of(200, 'l')}, Send{"x"}}},
    {"close_while_a_data_frame_is_half_written",
     {Send{payload_of(70000, 'x')}, Send{"queued"}, Write{}, Close{frame::CLOSE_NORMAL}, Ping{"late"}}},
    {"close_while_a_pong_waits", {Send{payload_of(130, 'x')}, Write{}, Ping{"p1"}, Close{frame::CLOSE_TOO_BIG}}},
    {"close_without_status", {Send{"x"}, Close{frame::CLOSE_NO_STATUS}, Send{"after close"}}},
    {"close_before_anything", {Close{frame::CLOSE_PROTOCOL_ERROR}, Ping{"late"}}},
    {"a_backlog_longer_than_one_write",
     {Send{"0"}, Send{"1"}, Send{"2"}, Send{"3"}, Send{"4"}, Send{"5"}, Send{"6"}, Send{"7"}, Send{"8"}, Send{"9"},
      Send{"10"}, Send{"11"}, Send{"12"}, Send{"13"}, Send{"14"}, Send{"15"}, Send{"16"}, Send{"17"}, Send{"18"},
      Send{"19"}, Send{"20"}, Send{"21"}, Send{"22"}, Send{"23"}, Send{"24"}, Send{"25"}, Send{"26"}, Send{"27"},
      Send{"28"}, Send{"29"}, Send{"30"}, Send{"31"}, Send{"32"}, Send{"33"}, Ping{"p"}, Write{}, Send{"34"}}},
};

// How much the socket takes per write, in turn.
const std::vector<std::vector<std::size_t>> socket_takes = {{1}, {2}, {3}, {1, 7, 2}, {5, 130}, {64}, {1 << 20}};

class FrameWriterInterleavings
    : public testing::TestWithParam<std::tuple<Interleaving, std::vector<std::size_t>>> {};

TEST_P(FrameWriterInterleavings, WriteWholeFramesWithPongsAndTheCloseBetweenThem) {
  const auto& [interleaving, takes] = GetParam();
  Owner owner;
  owner.socket.takes = takes;
  std::vector<std::string> pings;  // answerable: sent before the close
  std::optional<std::uint16_t> close;
  for (const auto& step : interleaving.steps) {
    if (const auto* send = std::get_if<Send>(&step)) {
      // A session queues nothing once it has ended.
      if (!close) owner.queue.push_back(std::make_shared<const std::string>(send->text));
    } else if (const auto* ping = std::get_if<Ping>(&step)) {
      owner.writer.pong(ping->payload);
      if (!close) pings.push_back(ping->payload.substr(0, frame::MAX_CONTROL_PAYLOAD));
    } else if (const auto* closing = std::get_if<Close>(&step)) {
      owner.writer.close(closing->code);
      owner.queue.clear();
      close = closing->code;
    } else {
      for (int i = 0; i < std::get<Write>(step).times; ++i) owner.write();
    }
    // At every step, what is written so far is whole frames and at most
    // the beginning of one more: the writer's frame in progress.
    EXPECT_EQ(parse_frames(owner.socket.bytes).second > 0, owner.writer.mid_frame());
  }
  while (owner.write()) {
  }
  EXPECT_FALSE(owner.writer.mid_frame());
  EXPECT_EQ(owner.writer.finished(), close.has_value());
  EXPECT_TRUE(owner.writer.next({}).empty());

  const auto [frames, left] = parse_frames(owner.socket.bytes);
  EXPECT_EQ(left, 0u) << "the stream ends inside a frame";
  std::vector<std::string> data, pongs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_EQ(f.first_byte & 0xf0, 0x80) << "frame " << i << " is not final or uses a reserved bit";
    switch (static_cast<frame::Opcode>(f.first_byte & 0x0f)) {
      case frame::Opcode::text:
        data.push_back(f.payload);
        break;
      case frame::Opcode::pong:
        pongs.push_back(f.payload);
        break;
      case frame::Opcode::close: {
        ASSERT_EQ(i, frames.size() - 1) << "the close frame is the last";
        ASSERT_TRUE(close);
        const std::string status = *close == frame::CLOSE_NO_STATUS
                                       ? ""
                                       : std::string{static_cast<char>(*close >> 8), static_cast<char>(*close & 0xff)};
        EXPECT_EQ(f.payload, status);
        break;
      }
      default:
        ADD_FAILURE() << "frame " << i << " has opcode " << (f.first_byte & 0x0f);
    }
  }
  if (close) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first_byte & 0x0f, static_cast<int>(frame::Opcode::close)) << "no close frame";
  }
  // Every data frame the writer took, whole and in order.
  EXPECT_EQ(data, owner.taken);
  // Pongs answer pings, in their order, the latest one always.
  auto ping = pings.begin();
  for (const auto& pong : pongs) {
    ping = std::find(ping, pings.end(), pong);
    ASSERT_NE(ping, pings.end()) << "a pong for no ping: " << pong;
    ++ping;
  }
  if (!pings.empty()) {
    EXPECT_EQ(ping, pings.end()) << "the latest ping has no pong";
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FrameWriterInterleavings,
                         testing::Combine(testing::ValuesIn(interleavings), testing::ValuesIn(socket_takes)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name + "_takes";
                           for (const auto take : std::get<1>(info.param)) name += "_" + std::to_string(take);
                           return name;
                         });

TEST(FrameWriter, GivesTheRestOfAHalfWrittenFrameAloneBeforeAnythingElse) {
  Owner owner;
  owner.socket.takes = {3};
  owner.queue.push_back(std::make_shared<const std::string>("hello"));
  owner.write();
  ASSERT_TRUE(owner.writer.mid_frame());
  EXPECT_EQ(owner.taken, std::vector<std::string>{"hello"});
  owner.writer.pong("p");
  const auto buffers = owner.writer.next({});
  ASSERT_FALSE(buffers.empty());
  // The rest of "hello" (the header and "h" are out), then the pong.
  EXPECT_EQ(std::string(static_cast<const char*>(buffers[0].data()), buffers[0].size()), "ello");
  EXPECT_EQ(net::buffer_size(buffers), 4u + 2u + 1u);
}

TEST(FrameWriter, TakesAtMostItsShareOfABacklogPerWrite) {
  Owner owner;
  owner.socket.takes = {1 << 20};
  for (std::size_t i = 0; i < FrameWriter::MAX_DATA_FRAMES + 5; ++i)
    owner.queue.push_back(std::make_shared<const std::string>(std::to_string(i)));
  owner.write();
  EXPECT_EQ(owner.taken.size(), FrameWriter::MAX_DATA_FRAMES);
  owner.write();
  EXPECT_EQ(owner.taken.size(), FrameWriter::MAX_DATA_FRAMES + 5);
  EXPECT_FALSE(owner.write());
}

}  // namespace
}  // namespace tavrin::api::socketio

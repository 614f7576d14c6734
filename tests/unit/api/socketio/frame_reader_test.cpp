/*
 * Builds WebSocket frames byte by byte as a client would send them, feeds them to a FrameReader in
 * reads of various sizes, and compares the items that come out with a table. client_frame does the
 * encoding, and read_all runs the loop of next, prepare, copy and commit that a socket's owner has
 * to follow. Each table case runs once per chunk size, so the items may not depend on where a read
 * happens to end. Broken input is expected as a single failed item that carries a close code.
 */
#include "api/socketio/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin::api::socketio {
namespace {

namespace frame = websocket_frame;
using Kind = FrameReader::Kind;

// A frame as a client sends it: masked, in the length form `form` asks for
// (0: the shortest; 126 or 127: that extended form).
std::string client_frame(unsigned char first_byte, const std::string& payload, int form = 0, bool masked = true) {
  // Four different nonzero bytes, so a reader that skips the unmasking, or takes the key bytes in
  // the wrong order, yields a wrong payload.
  const std::array<unsigned char, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  std::string out(1, static_cast<char>(first_byte));
  const auto size = payload.size();
  // 125 is the largest size that fits in the second byte itself, since 126 and 127 there announce
  // an extended length. A caller that passes 126 for a short payload gets a frame that breaks the
  // shortest-form rule.
  if (form == 0) form = size <= 125 ? 0 : size <= 0xffff ? 126 : 127;
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (form == 0) {
    out += static_cast<char>(mask_bit | size);
  } else {
    out += static_cast<char>(mask_bit | form);
    const int bytes = form == 126 ? 2 : 8;
    // The length goes out with its highest byte first: 300 becomes 0x01 0x2c. The cast to 64 bits
    // keeps the shift by 56 defined even where size_t has 32 bits.
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
  }
  if (!masked) return out + payload;
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

constexpr unsigned char FIN = 0x80;
std::string text(const std::string& payload) { return client_frame(FIN | 0x1, payload); }
// A close payload begins with the code, high byte first, and the reason follows: 1000 is sent as
// 0x03 0xe8.
std::string close_with(std::uint16_t code, const std::string& reason = {}) {
  return client_frame(FIN | 0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
}

struct Expected {
  Kind kind;
  std::string payload;
  // Stays 0 for the kinds that carry no code. It takes part in the comparison, so the reader must
  // leave it 0 for text, binary, ping and pong.
  std::uint16_t code = 0;
  bool operator==(const Expected&) const = default;
};

// GoogleTest prints items through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << "{kind " << static_cast<int>(e.kind) << ", \"" << e.payload << "\", " << e.code << "}";
}

struct ReadCase {
  std::string name;
  std::string bytes;
  std::vector<Expected> expected;
};

// The limit is tested from both sides: a message of 1000 bytes passes and one of 1001 fails,
// whether it comes in one frame or as fragments of 1000 and 1.
constexpr std::size_t MAX_MESSAGE = 1000;
// Over 65535 bytes, so its frame needs the eight-byte length. It has to be defined before the
// table that uses it, as globals in one file are initialized in order of definition.
const std::string big(70'000, 'b');

// A ping between fragments is expected before the message it interrupts, because that message is
// not whole yet. The header cut at 14 bytes is 2 + 8 for the length + 4 for the mask, so too big
// must be reported before any payload arrives.
const std::vector<ReadCase> cases = {
    {"text", text("42[\"x\"]"), {{Kind::text, "42[\"x\"]"}}},
    {"binary", client_frame(FIN | 0x2, std::string("\x00\xff", 2)), {{Kind::binary, std::string("\x00\xff", 2)}}},
    {"empty_text", text(""), {{Kind::text, ""}}},
    {"sixteen_bit_length", text(std::string(300, 'x')), {{Kind::text, std::string(300, 'x')}}},
    {"fragments_with_a_ping_between",
     client_frame(0x1, "hel") + client_frame(FIN | 0x9, "p") + client_frame(0x0, "l") + client_frame(FIN | 0x0, "o"),
     {{Kind::ping, "p"}, {Kind::text, "hello"}}},
    {"utf8_split_between_fragments", client_frame(0x1, "caf\xc3") + client_frame(FIN | 0x0, "\xa9"),
     {{Kind::text, "caf\xc3\xa9"}}},
    {"ping_pong_then_text", client_frame(FIN | 0x9, "") + client_frame(FIN | 0xa, "x") + text("2"),
     {{Kind::ping, ""}, {Kind::pong, "x"}, {Kind::text, "2"}}},
    {"messages_back_to_back", text("a") + text("b") + text("c"), {{Kind::text, "a"}, {Kind::text, "b"}, {Kind::text, "c"}}},
    {"close_with_code_and_reason", close_with(1000, "bye") + text("after"), {{Kind::close, "bye", 1000}}},
    {"close_without_status", client_frame(FIN | 0x8, ""), {{Kind::close, "", frame::CLOSE_NO_STATUS}}},
    {"close_with_an_application_code", close_with(4000), {{Kind::close, "", 4000}}},
    {"close_with_one_byte", client_frame(FIN | 0x8, "x"), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"close_with_a_code_not_for_the_wire", close_with(1005), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"close_with_a_reason_not_utf8", close_with(1000, "\xff"), {{Kind::failed, "", frame::CLOSE_INVALID_PAYLOAD}}},
    {"unmasked", client_frame(FIN | 0x1, "x", 0, false), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"reserved_bit", client_frame(FIN | 0x40 | 0x1, "x"), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"reserved_opcode", client_frame(FIN | 0x3, "x"), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"fragmented_ping", client_frame(0x9, "x"), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"ping_longer_than_a_control_frame", client_frame(FIN | 0x9, std::string(126, 'p')),
     {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"length_not_in_its_shortest_form", client_frame(FIN | 0x1, "short", 126),
     {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"continuation_without_a_start", client_frame(FIN | 0x0, "x"), {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"new_message_inside_a_fragmented_one", client_frame(0x1, "a") + text("b"),
     {{Kind::failed, "", frame::CLOSE_PROTOCOL_ERROR}}},
    {"text_not_utf8", text("\xc3\x28"), {{Kind::failed, "", frame::CLOSE_INVALID_PAYLOAD}}},
    {"text_too_big", text(std::string(MAX_MESSAGE + 1, 'x')), {{Kind::failed, "", frame::CLOSE_TOO_BIG}}},
    {"text_too_big_from_its_header_alone", client_frame(FIN | 0x1, big).substr(0, 14),
     {{Kind::failed, "", frame::CLOSE_TOO_BIG}}},
    {"fragments_too_big_together",
     client_frame(0x1, std::string(MAX_MESSAGE, 'x')) + client_frame(FIN | 0x0, "y"),
     {{Kind::failed, "", frame::CLOSE_TOO_BIG}}},
    {"message_of_the_largest_size", text(std::string(MAX_MESSAGE, 'x')), {{Kind::text, std::string(MAX_MESSAGE, 'x')}}},
};

// Reads `bytes` as a socket would deliver them, `chunk` at a time, and
// takes every item as soon as it is whole, up to a close or a failure.
std::vector<Expected> read_all(const std::string& bytes, std::size_t chunk) {
  FrameReader reader(MAX_MESSAGE);
  std::vector<Expected> items;
  std::size_t at = 0;
  for (;;) {
    // Asked before each read, since one read may bring several frames and the buffered ones must
    // come out first.
    const auto item = reader.next();
    if (item.kind == Kind::incomplete) {
      if (at == bytes.size()) return items;
      const auto room = reader.prepare();
      // The buffer's room may be smaller than the chunk. It must not be empty while an item is
      // incomplete, or n would be 0 and this loop would never end.
      const auto n = std::min({chunk, room.size(), bytes.size() - at});
      std::memcpy(room.data(), bytes.data() + at, n);
      reader.commit(n);
      at += n;
      continue;
    }
    // The payload is copied into a string of its own, so the result stays valid when the local
    // reader is gone.
    items.push_back({item.kind, std::string(item.payload), item.code});
    // Stopping here is why the text sent after a close appears in no expected list.
    if (item.kind == Kind::close || item.kind == Kind::failed) return items;
  }
}

class FrameReaderCases : public testing::TestWithParam<std::tuple<ReadCase, std::size_t>> {};

TEST_P(FrameReaderCases, TakeWhatIsWholeHoweverTheBytesArrive) {
  const auto& [read, chunk] = GetParam();
  EXPECT_EQ(read_all(read.bytes, chunk), read.expected);
}

// Chunks of 1, 2, 3 and 7 bytes cut through headers, mask keys and payloads, while 1 << 20 exceeds
// every input and leaves only the reader's room as a bound.
INSTANTIATE_TEST_SUITE_P(Streams, FrameReaderCases,
                         testing::Combine(testing::ValuesIn(cases), testing::Values(1, 2, 3, 7, 4096, 1 << 20)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_by_" + std::to_string(std::get<1>(info.param));
                         });

TEST(FrameReader, ReadsAFrameLongerThanOneRead) {
  FrameReader reader(1 << 20);
  const auto bytes = text(big);
  std::size_t at = 0;
  FrameReader::Item item;
  while ((item = reader.next()).kind == Kind::incomplete) {
    // Without this check, a reader still incomplete after the last byte would loop forever on
    // reads of 0 bytes.
    ASSERT_LT(at, bytes.size());
    const auto room = reader.prepare();
    const auto n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.commit(n);
    at += n;
  }
  EXPECT_EQ(item.kind, Kind::text);
  EXPECT_EQ(item.payload, big);
}

}  // namespace
}  // namespace tavrin::api::socketio

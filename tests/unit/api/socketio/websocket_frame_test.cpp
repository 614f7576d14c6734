/*
 * Checks the building blocks of WebSocket framing as pure functions: the header a server puts
 * before a payload, the UTF-8 check and the check of close codes. The values sit on both sides of
 * each boundary, where a wrong comparison would show.
 */
#include "api/socketio/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::api::socketio::websocket_frame {
namespace {

struct HeaderCase {
  std::size_t payload_size;
  std::vector<unsigned char> expected;
};

class TextFrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(TextFrameHeader, CarriesTheLengthInTheFewestBytes) {
  const auto header = text_frame_header(GetParam().payload_size);
  // Only the first header.size bytes count, so whatever follows them in the array is not compared.
  EXPECT_EQ(std::vector<unsigned char>(header.bytes.begin(), header.bytes.begin() + header.size), GetParam().expected);
}

// 0x81 is the final bit with opcode 1. The form changes between 125 and 126 and between 65535 and
// 65536, and 0x0102030405 has different bytes, so a wrong byte order shows.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TextFrameHeader,
    testing::Values(HeaderCase{0, {0x81, 0x00}}, HeaderCase{125, {0x81, 125}},
                    HeaderCase{126, {0x81, 126, 0x00, 126}}, HeaderCase{65535, {0x81, 126, 0xff, 0xff}},
                    HeaderCase{65536, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
                    HeaderCase{0x0102030405ULL, {0x81, 127, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}}));

TEST(FrameHeader, CarriesTheOpcodeOfControlFrames) {
  const auto pong = frame_header(Opcode::pong, 4);
  EXPECT_EQ(std::vector<unsigned char>(pong.bytes.begin(), pong.bytes.begin() + pong.size),
            (std::vector<unsigned char>{0x8a, 4}));
  const auto close = frame_header(Opcode::close, 2);
  EXPECT_EQ(std::vector<unsigned char>(close.bytes.begin(), close.bytes.begin() + close.size),
            (std::vector<unsigned char>{0x88, 2}));
}

struct Utf8Case {
  std::string name;
  std::string text;
  bool valid;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, IsCheckedByTheRulesOfTheEncoding) { EXPECT_EQ(valid_utf8(GetParam().text), GetParam().valid); }

// 0xc0 0xaf would be a slash in two bytes where one is enough, and 0xed 0xa0 0x80 would be the
// surrogate U+D800. 0xf4 0x8f 0xbf 0xbf is U+10FFFF, the last code point, so 0xf4 0x90 0x80 0x80
// is one too far.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    testing::Values(Utf8Case{"ascii", "42[\"x\",1]", true}, Utf8Case{"empty", "", true},
                    Utf8Case{"two_bytes", "caf\xc3\xa9", true}, Utf8Case{"three_bytes", "\xe2\x82\xac", true},
                    Utf8Case{"four_bytes", "\xf0\x9f\x9a\xb2", true},
                    Utf8Case{"last_code_point", "\xf4\x8f\xbf\xbf", true},
                    Utf8Case{"lone_continuation", "\x80", false}, Utf8Case{"cut_short", "caf\xc3", false},
                    Utf8Case{"overlong_two_bytes", "\xc0\xaf", false},
                    Utf8Case{"overlong_three_bytes", "\xe0\x80\xaf", false},
                    Utf8Case{"surrogate", "\xed\xa0\x80", false},
                    Utf8Case{"beyond_the_last_code_point", "\xf4\x90\x80\x80", false},
                    Utf8Case{"not_a_continuation", "\xe2\x28\xa1", false}, Utf8Case{"invalid_byte", "\xff", false}),
    [](const auto& info) { return info.param.name; });

TEST(CloseCode, OnlyThoseMeantForTheWireAreValid) {
  for (const std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999})
    EXPECT_TRUE(valid_close_code(code)) << code;
  // 1005, 1006 and 1015 only report a state locally and may not appear in a close frame.
  for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000})
    EXPECT_FALSE(valid_close_code(code)) << code;
}

}  // namespace
}  // namespace tavrin::api::socketio::websocket_frame

/*
 * Checks the header bytes put before an unmasked WebSocket text frame, for payload sizes on both
 * sides of each change in length encoding.
 */
#include "api/socketio/websocket_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::socketio::websocket_frame {
namespace {

struct HeaderCase {
  std::size_t payload_size;
  std::vector<unsigned char> expected;
};

class TextFrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(TextFrameHeader, CarriesTheLengthInTheFewestBytes) {
  const auto header = text_frame_header(GetParam().payload_size);
  EXPECT_EQ(std::vector<unsigned char>(header.bytes.begin(), header.bytes.begin() + header.size), GetParam().expected);
}

// 0x81 marks a final text frame. Sizes up to 125 fit in the second byte; 126 there announces two
// length bytes, and 127 announces eight, both big-endian.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TextFrameHeader,
    testing::Values(HeaderCase{0, {0x81, 0x00}}, HeaderCase{125, {0x81, 125}},
                    HeaderCase{126, {0x81, 126, 0x00, 126}}, HeaderCase{65535, {0x81, 126, 0xff, 0xff}},
                    HeaderCase{65536, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
                    HeaderCase{0x0102030405ULL, {0x81, 127, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}}));

}  // namespace
}  // namespace tavrin::socketio::websocket_frame

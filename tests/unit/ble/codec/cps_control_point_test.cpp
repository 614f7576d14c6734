/*
 * Checks the codec for the cycling power control point, where a central writes a one-byte request
 * and the sensor answers with a response. A table pairs response bytes with their decoded form;
 * one test decodes them and encodes them back, another cuts them at each length. Two plain tests
 * cover requests and the names of result codes.
 */
#include "ble/codec/cps_control_point.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

using namespace tavrin::ble::codec::cps;
using tavrin::testing::hex_bytes;
using tavrin::testing::to_hex;

namespace {

struct ResponseCase {
  const char* name;
  const char* bytes;
  Response expected;
  // This is 5 for a successful offset compensation, whose two offset bytes are required, and 3
  // elsewhere: response code, request op code and result. Later bytes are optional, so a company
  // id cut in half still decodes.
  std::size_t shortest;  // the fewest bytes that decode
};

// The first byte, 0x20, marks a response. The offset is signed and little-endian: F6 FF is 0xFFF6,
// or -10. After a failed enhanced compensation the byte behind the result is a reason, not half an
// offset, and goes to the last field.
const std::vector<ResponseCase> cases = {
    {"OffsetMinus10", "20 0C 01 F6 FF", {0x0C, 0x01, -10}, 5},
    {"OffsetFailed", "20 0C 04", {0x0C, 0x04}, 3},
    {"OffsetNotSupported", "20 0C 02", {0x0C, 0x02}, 3},
    {"EnhancedPlus10", "20 10 01 0A 00", {0x10, 0x01, 10}, 5},
    {"EnhancedWithCompany", "20 10 01 0A 00 59 00", {0x10, 0x01, 10, 0x0059}, 5},
    {"EnhancedWrongPosition", "20 10 04 01", {0x10, 0x04, std::nullopt, std::nullopt, 0x01}, 3},
    {"OtherProcedure", "20 04 01", {0x04, 0x01}, 3},
};

class ControlPointResponses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ControlPointResponses, ReadTheOffsetOrTheReason) {
  const auto bytes = hex_bytes(GetParam().bytes);
  const auto decoded = decode_response(bytes);
  ASSERT_TRUE(decoded) << decoded.reason();
  EXPECT_EQ(*decoded, GetParam().expected);
  EXPECT_EQ(to_hex(encode_response(*decoded)), GetParam().bytes);
}

TEST_P(ControlPointResponses, EveryTruncationBeforeTheOffsetIsMalformed) {
  const auto bytes = hex_bytes(GetParam().bytes);
  for (std::size_t n = 0; n < GetParam().shortest; ++n)
    EXPECT_FALSE(decode_response(std::span(bytes).first(n))) << "cut at " << n;
  for (std::size_t n = GetParam().shortest; n <= bytes.size(); ++n)
    EXPECT_TRUE(decode_response(std::span(bytes).first(n))) << "cut at " << n;
}

INSTANTIATE_TEST_SUITE_P(Examples, ControlPointResponses, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlPointRequests, AreOneOpCode) {
  EXPECT_EQ(to_hex(encode_request(OpCode::start_offset_compensation)), "0C");
  EXPECT_EQ(*decode_request(hex_bytes("0C")), 0x0C);
  EXPECT_FALSE(decode_request(hex_bytes("")));
  // Requests and responses are not interchangeable: a response is refused as a request here, and
  // bytes that do not start with 0x20 are refused as a response below.
  EXPECT_FALSE(decode_request(hex_bytes("20 0C 01")));
  EXPECT_FALSE(decode_response(hex_bytes("0C 01 F6")));
}

TEST(ControlPointResults, AreNamedAsTheStandardDoes) {
  EXPECT_EQ(result_name(0x04), "Operation Failed");
  // A code without a name falls back to its hexadecimal value.
  EXPECT_EQ(result_name(0x05), "Result 0x05");
}

}  // namespace

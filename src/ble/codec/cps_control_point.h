#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/codec/decoded.h"

// The Cycling Power Control Point's offset compensation: the request a
// central writes and the indication that answers it. Pure functions:
// decoders answer Malformed, encoders throw std::out_of_range.
namespace tavrin::ble::codec::cps {

using Bytes = std::vector<std::uint8_t>;

enum class OpCode : std::uint8_t {
  start_offset_compensation = 0x0C,
  start_enhanced_offset_compensation = 0x10,
  response_code = 0x20,
};

enum class ResultCode : std::uint8_t {
  success = 0x01,
  op_code_not_supported = 0x02,
  invalid_parameter = 0x03,
  operation_failed = 0x04,
};

// The request: one op code without parameter.
Bytes encode_request(OpCode op);
// The op code of a write, as the sensor reads it; malformed when empty or a
// response.
Decoded<std::uint8_t> decode_request(std::span<const std::uint8_t> value);

// 0x20, the request's op code, the result, and its parameter: on success of
// an offset compensation the raw offset (sint16: N, or 1/32 N·m on a torque
// sensor) and, for the enhanced one, an optional company id; on failure of
// the enhanced one, the reason byte.
struct Response {
  std::uint8_t request_op_code = 0;
  std::uint8_t result_code = 0;
  std::optional<std::int64_t> offset{};
  std::optional<std::uint16_t> company_id{};
  std::optional<std::uint8_t> failure_reason{};

  bool operator==(const Response&) const = default;
};
// Malformed when shorter than three bytes, not a response, or a successful
// offset compensation without its offset.
Decoded<Response> decode_response(std::span<const std::uint8_t> value);
Bytes encode_response(const Response& response);

// "Success", "Op Code Not Supported", "Invalid Parameter", "Operation
// Failed", or "Result 0x05".
std::string result_name(std::uint8_t result_code);

}  // namespace tavrin::ble::codec::cps

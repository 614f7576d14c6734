/*
 * Translates control point requests and responses between bytes and typed values, for both ends of
 * the link. The decoders check length and op code before they index further, and answer Malformed
 * when a check fails. Which optional fields a response carries depends on the op code it answers
 * and on its result; the encoder appends them in the order in which the decoder reads them.
 */
#include "ble/codec/cps_control_point.h"

#include <fmt/format.h>

#include "ble/codec/bytes.h"

namespace tavrin::ble::codec::cps {
namespace {

using codec::ByteReader;
using codec::put_le;
using codec::require_range;

bool is_offset_compensation(std::uint8_t op_code) {
  return op_code == static_cast<std::uint8_t>(OpCode::start_offset_compensation) ||
         op_code == static_cast<std::uint8_t>(OpCode::start_enhanced_offset_compensation);
}

}  // namespace

Bytes encode_request(OpCode op) { return {static_cast<std::uint8_t>(op)}; }

Decoded<std::uint8_t> decode_request(std::span<const std::uint8_t> value) {
  if (value.empty()) return Malformed{"Cycling Power Control Point write is empty"};
  if (value[0] == static_cast<std::uint8_t>(OpCode::response_code))
    return Malformed{"Cycling Power Control Point write is a response"};
  // Op codes outside the enum are passed on as they are, so it is up to the caller to answer that
  // one is not supported.
  return value[0];
}

Decoded<Response> decode_response(std::span<const std::uint8_t> value) {
  if (value.size() < 3 || value[0] != static_cast<std::uint8_t>(OpCode::response_code))
    return Malformed{"Not a Cycling Power Control Point response"};
  Response r;
  r.request_op_code = value[1];
  r.result_code = value[2];
  // The parameter starts behind the three fixed bytes. For op codes other than the two offset
  // compensations, further bytes are ignored.
  ByteReader in(value.subspan(3));
  if (!is_offset_compensation(r.request_op_code)) return r;
  const bool enhanced = r.request_op_code == static_cast<std::uint8_t>(OpCode::start_enhanced_offset_compensation);
  if (r.result_code == static_cast<std::uint8_t>(ResultCode::success)) {
    // The offset is signed, low byte first: 20 0C 01 F6 FF gives -10. A success with fewer than
    // two parameter bytes is refused instead of being read as zero.
    r.offset = in.s16();
    if (!r.offset) return Malformed{"Offset compensation response ends before its offset"};
    if (enhanced) {
      // The id may be missing: a response that ends right after the offset is still whole, and
      // company_id then stays empty.
      if (const auto company = in.u16()) r.company_id = static_cast<std::uint16_t>(*company);
    }
  } else if (enhanced && r.result_code == static_cast<std::uint8_t>(ResultCode::operation_failed)) {
    // A missing reason byte leaves the field empty and does not make the response malformed.
    r.failure_reason = in.u8();
  }
  return r;
}

Bytes encode_response(const Response& r) {
  Bytes out{static_cast<std::uint8_t>(OpCode::response_code), r.request_op_code, r.result_code};
  // The offset is held in 64 bits, and put_le would silently drop the upper ones, so the sint16
  // range is checked first.
  if (r.offset) put_le(out, require_range(*r.offset, -32768, 32767, "Offset"), 2);
  // The id is written only behind an offset because the reader finds it by position: on its own,
  // its two bytes would be read as the offset.
  if (r.offset && r.company_id) put_le(out, *r.company_id, 2);
  if (r.failure_reason) out.push_back(*r.failure_reason);
  return out;
}

std::string result_name(std::uint8_t result_code) {
  switch (static_cast<ResultCode>(result_code)) {
    case ResultCode::success: return "Success";
    case ResultCode::op_code_not_supported: return "Op Code Not Supported";
    case ResultCode::invalid_parameter: return "Invalid Parameter";
    case ResultCode::operation_failed: return "Operation Failed";
  }
  return fmt::format("Result 0x{:02X}", result_code);
}

}  // namespace tavrin::ble::codec::cps

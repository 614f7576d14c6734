/*
 * Builds and parses WebSocket frame headers and checks what frames carry. A reader calls
 * read_client_header() on the bytes it has so far, and again with more while the answer is
 * `incomplete`; the mask and sizes it yields then serve apply_mask() on the payload. The functions
 * keep no state between calls.
 */
#include "api/socketio/websocket_frame.h"

namespace tavrin::api::socketio::websocket_frame {
namespace {

constexpr unsigned char FIN = 0x80;
constexpr unsigned char RESERVED_BITS = 0x70;
constexpr unsigned char OPCODE_BITS = 0x0f;
constexpr unsigned char MASKED = 0x80;
constexpr unsigned char LENGTH_BITS = 0x7f;
constexpr std::size_t LONGEST_SHORT_LENGTH = 125;
constexpr unsigned char LENGTH_16 = 126;
constexpr unsigned char LENGTH_64 = 127;

// Bit 3 separates the control opcodes (8, 9, 10) from the data opcodes (0, 1, 2).
bool is_control(Opcode opcode) { return (static_cast<unsigned char>(opcode) & 0x08) != 0; }

bool known(unsigned char opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      return true;
  }
  return false;
}

}  // namespace

Header frame_header(Opcode opcode, std::size_t payload_size) {
  Header header;
  header.bytes[0] = FIN | static_cast<unsigned char>(opcode);
  // The extended length is big-endian, in the fewest bytes that hold it.
  std::size_t length_bytes = 0;
  if (payload_size <= LONGEST_SHORT_LENGTH) {
    header.bytes[1] = static_cast<unsigned char>(payload_size);
  } else if (payload_size <= UINT16_MAX) {
    header.bytes[1] = LENGTH_16;
    length_bytes = 2;
  } else {
    header.bytes[1] = LENGTH_64;
    length_bytes = 8;
  }
  const auto length = static_cast<std::uint64_t>(payload_size);
  // A payload of 300 bytes gives the length bytes 1 and 44 (256 + 44) after the marker 126, and a
  // header of 4 bytes.
  for (std::size_t i = 0; i < length_bytes; ++i)
    header.bytes[2 + i] = static_cast<unsigned char>(length >> (8 * (length_bytes - 1 - i)));
  header.size = 2 + length_bytes;
  return header;
}

// `header` is filled in step by step, so its fields can be relied on only when the result is
// `complete`.
HeaderStatus read_client_header(std::span<const unsigned char> bytes, ClientHeader& header) {
  if (bytes.size() < 2) return HeaderStatus::incomplete;
  const unsigned char opcode = bytes[0] & OPCODE_BITS;
  if ((bytes[0] & RESERVED_BITS) != 0 || !known(opcode) || (bytes[1] & MASKED) == 0) return HeaderStatus::invalid;
  header.fin = (bytes[0] & FIN) != 0;
  header.opcode = static_cast<Opcode>(opcode);
  const unsigned char short_length = bytes[1] & LENGTH_BITS;
  const std::size_t length_bytes = short_length == LENGTH_64 ? 8 : short_length == LENGTH_16 ? 2 : 0;
  // The mask is always counted, since an unmasked frame was refused above. A client's header is
  // thus 6, 8 or 14 bytes long.
  header.size = 2 + length_bytes + header.mask.size();
  if (bytes.size() < header.size) return HeaderStatus::incomplete;
  std::uint64_t length = length_bytes == 0 ? short_length : 0;
  for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | bytes[2 + i];
  // A length in a longer form than it needs, or with the top bit set, is
  // refused, as the RFC asks.
  if ((length_bytes == 2 && length <= LONGEST_SHORT_LENGTH) || (length_bytes == 8 && length <= UINT16_MAX) ||
      (length >> 63) != 0)
    return HeaderStatus::invalid;
  // This needs the decoded length, so an oversized control frame with an extended length is
  // refused only once its whole header has arrived.
  if (is_control(header.opcode) && (!header.fin || length > MAX_CONTROL_PAYLOAD)) return HeaderStatus::invalid;
  header.payload_size = length;
  for (std::size_t i = 0; i < header.mask.size(); ++i) header.mask[i] = bytes[2 + length_bytes + i];
  return HeaderStatus::complete;
}

void apply_mask(std::span<unsigned char> payload, const std::array<unsigned char, 4>& mask, std::size_t offset) {
  // `offset` lets a payload be unmasked in pieces: after a first piece of 6 bytes, the next starts
  // with offset 6 and so with mask[2].
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[(offset + i) % 4];
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // How many continuation bytes follow, and the range of the first one,
    // which is what rules out overlong forms, surrogates and values past
    // U+10FFFF (RFC 3629 4).
    std::size_t more;
    unsigned char low = 0x80, high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms; they end in the
    // refusal below, as does a stray continuation byte.
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      // The bytes e0 9f bf would spell U+07FF, which fits in two bytes, so the second byte must be
      // at least a0.
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end is invalid, so a message sent in fragments has to be joined
    // before it is checked as a whole.
    if (static_cast<std::size_t>(end - p) <= more) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= more; ++i)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += more + 1;
  }
  return true;
}

bool valid_close_code(std::uint16_t code) {
  // Leaves out 1004 to 1006, CLOSE_NO_STATUS among them, as well as 1015 and the whole range from
  // 1016 to 2999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace tavrin::api::socketio::websocket_frame

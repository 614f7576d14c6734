#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// WebSocket frames (RFC 6455 5): the headers a server sends (final,
// unmasked, uncompressed), the headers a client sends, and the checks on
// what they carry. Pure functions: no I/O.
namespace tavrin::api::socketio::websocket_frame {

enum class Opcode : unsigned char {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

// The longest header: two bytes and a 64-bit length.
inline constexpr std::size_t MAX_HEADER_SIZE = 10;
// Control frames carry at most this much and are never fragmented.
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

// Close codes (RFC 6455 7.4.1). NO_STATUS is never sent: a close frame
// for it carries no payload.
inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t CLOSE_NO_STATUS = 1005;
inline constexpr std::uint16_t CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

struct Header {
  std::array<unsigned char, MAX_HEADER_SIZE> bytes{};
  std::size_t size = 0;
};

// The header of one whole frame that the server sends, carrying
// `payload_size` bytes.
Header frame_header(Opcode opcode, std::size_t payload_size);
inline Header text_frame_header(std::size_t payload_size) { return frame_header(Opcode::text, payload_size); }

// The header of a frame from a client.
struct ClientHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::uint64_t payload_size = 0;
  std::array<unsigned char, 4> mask{};
  std::size_t size = 0;  // of the header itself
};

enum class HeaderStatus { complete, incomplete, invalid };

// Reads the header at the start of `bytes`. `invalid` for what a client may
// not send: reserved bits or opcodes, no mask, a control frame that is
// fragmented or longer than MAX_CONTROL_PAYLOAD, a length not in its
// shortest form or beyond 2^63.
HeaderStatus read_client_header(std::span<const unsigned char> bytes, ClientHeader& header);

// Unmasks (or masks) `payload`, whose first byte is byte `offset` of the
// frame's payload.
void apply_mask(std::span<unsigned char> payload, const std::array<unsigned char, 4>& mask, std::size_t offset = 0);

// Whether `text` is well-formed UTF-8: no overlong forms, surrogates or
// code points beyond U+10FFFF.
bool valid_utf8(std::string_view text);

// Whether a peer may close with `code`: the defined codes that are meant
// for the wire, and the ranges for libraries and applications.
bool valid_close_code(std::uint16_t code);

}  // namespace tavrin::api::socketio::websocket_frame

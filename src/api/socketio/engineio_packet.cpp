/*
 * Parsing goes from the outside in: decode_payload cuts a body at its separators, decode tells a
 * packet's form from its first character, and decode_base64 unpacks binary messages. A failure
 * anywhere travels up as nullopt and drops the packets already parsed, so a caller gets a whole
 * body or nothing. Building goes the other way, with encode making a packet and append_to_payload
 * joining it to the body.
 */
#include "api/socketio/engineio_packet.h"

#include <array>
#include <cstdint>

namespace tavrin::api::socketio::engineio {
namespace {

constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks a byte outside the alphabet. '=' is one of them, so padding out of place is refused
  // by the same test.
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

// Strict standard base64 with padding, as both clients write it.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr auto table = base64_table();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the last group, and its zero bits keep the
      // others aligned. "TWE=" has one pad, so two bytes come out: "Ma".
      if (c == '=' && last && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const auto v = table[static_cast<unsigned char>(c)];
      // A letter after padding, as in "QQ=A", is refused.
      if (v < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace

std::string encode(PacketType type, std::string_view data) {
  std::string out;
  out.reserve(1 + data.size());
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

std::optional<Packet> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'b') {
    auto bytes = decode_base64(text.substr(1));
    if (!bytes) return std::nullopt;
    return Packet{PacketType::message, std::move(*bytes), true};
  }
  const char type = text.front();
  if (type < '0' || type > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(type), std::string(text.substr(1)), false};
}

std::optional<std::vector<Packet>> decode_payload(std::string_view body) {
  std::vector<Packet> packets;
  std::size_t start = 0;
  for (;;) {
    const auto end = body.find(RECORD_SEPARATOR, start);
    // A separator at the end leaves an empty last piece, which decode refuses, and with it the
    // whole body.
    auto packet = decode(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!packet) return std::nullopt;
    packets.push_back(std::move(*packet));
    if (end == std::string_view::npos) return packets;
    start = end + 1;
  }
}

void append_to_payload(std::string& body, std::string_view encoded_packet) {
  if (!body.empty()) body.push_back(RECORD_SEPARATOR);
  body.append(encoded_packet);
}

}  // namespace tavrin::api::socketio::engineio

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Engine.IO v4 packets and long-polling payloads. Pure functions: no I/O.
namespace tavrin::api::socketio::engineio {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct Packet {
  PacketType type = PacketType::message;
  // Text after the type digit, or the decoded bytes of a binary message.
  std::string data;
  bool binary = false;

  bool operator==(const Packet&) const = default;
};

// Separates the packets of a polling body.
inline constexpr char RECORD_SEPARATOR = '\x1e';

// The text form of a packet: its type digit, then its data ("4hello", "2").
std::string encode(PacketType type, std::string_view data = {});

// One text packet, as carried by a WebSocket text frame or inside a polling
// body. "b<base64>" is a binary message. Empty text, an unknown type or bad
// base64 gives nullopt.
std::optional<Packet> decode(std::string_view text);

// Every packet of a polling body, in order; nullopt when any of them is
// malformed (an empty body included).
std::optional<std::vector<Packet>> decode_payload(std::string_view body);

// Appends one encoded packet to a polling body being built.
void append_to_payload(std::string& body, std::string_view encoded_packet);

}  // namespace tavrin::api::socketio::engineio

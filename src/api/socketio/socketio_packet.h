#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

// Socket.IO v5 packets, as carried in Engine.IO messages. Pure functions:
// no I/O.
namespace tavrin::api::socketio {

enum class PacketType : char {
  connect = '0',
  disconnect = '1',
  event = '2',
  ack = '3',
  connect_error = '4',
  binary_event = '5',
  binary_ack = '6',
};

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  std::size_t attachments = 0;      // binary attachments that follow
  std::optional<Json> data;

  bool operator==(const Packet&) const = default;
};

// "<type>[<attachments>-][<nsp>,][<id>][<json>]", the namespace written only
// when it is not "/".
std::string encode(const Packet& packet);

// Parses one packet and checks its data against its type: CONNECT carries
// nothing or an object, DISCONNECT nothing, EVENT an array led by a name,
// ACK an array, CONNECT_ERROR an object or a string; binary types announce
// their attachments. nullopt for anything else, data nested deeper than
// MAX_JSON_DEPTH included.
std::optional<Packet> decode(std::string_view text);

// The EVENT `event` with one argument, `data`. Text that is not valid UTF-8
// is sent with replacement characters rather than refused.
std::string encode_event(std::string_view event, const Json& data);

// Names the client reserves for its own use; an EVENT so named makes it
// drop the connection.
bool is_reserved_event_name(std::string_view event);

}  // namespace tavrin::api::socketio

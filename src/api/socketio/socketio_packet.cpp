/*
 * Converts packets to and from their text form. decode() moves one position through the text and
 * recognises each optional part by the character it starts with, so the parts must be tried in the
 * order encode() writes them. Only decode() checks the data against the packet type; encode()
 * writes whatever it is given.
 */
#include "api/socketio/socketio_packet.h"

#include <array>
#include <charconv>

namespace tavrin::api::socketio {
namespace {

// The `replace` handler matters: with the default one, dump() throws on a string that is not valid
// UTF-8.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at `pos`; nullopt when there is none or it
// overflows.
std::optional<std::uint64_t> read_number(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == pos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
  if (ec != std::errc{} || ptr != text.data() + end) return std::nullopt;
  // The position moves only on success, so a failed read leaves it at the first digit.
  pos = end;
  return value;
}

bool data_fits_type(const Packet& packet) {
  const auto& data = packet.data;
  switch (packet.type) {
    case PacketType::connect:
      return !data || data->is_object();
    case PacketType::disconnect:
      return !data;
    case PacketType::connect_error:
      return data && (data->is_object() || data->is_string());
    case PacketType::event:
    case PacketType::binary_event:
      // The emptiness test has to come before the look at element 0. A number is accepted as the
      // event's name as well as a string.
      return data && data->is_array() && !data->empty() && ((*data)[0].is_string() || (*data)[0].is_number());
    case PacketType::ack:
    case PacketType::binary_ack:
      return data && data->is_array();
  }
  return false;
}

bool is_binary(PacketType type) { return type == PacketType::binary_event || type == PacketType::binary_ack; }

}  // namespace

std::string encode(const Packet& packet) {
  // For example, a binary event with 1 attachment, namespace "/chat", id 7 and data ["a"] becomes
  // 51-/chat,7["a"].
  std::string out(1, static_cast<char>(packet.type));
  if (is_binary(packet.type)) out += std::to_string(packet.attachments) + "-";
  if (packet.nsp != "/") out += packet.nsp + ",";
  if (packet.id) out += std::to_string(*packet.id);
  if (packet.data) out += dump(*packet.data);
  return out;
}

std::optional<Packet> decode(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
  Packet packet;
  packet.type = static_cast<PacketType>(text.front());
  std::size_t pos = 1;

  if (is_binary(packet.type)) {
    const auto count = read_number(text, pos);
    if (!count || pos >= text.size() || text[pos] != '-') return std::nullopt;
    packet.attachments = static_cast<std::size_t>(*count);
    ++pos;
  }
  if (pos < text.size() && text[pos] == '/') {
    const auto comma = text.find(',', pos);
    // A namespace may end the packet without a comma: "0/chat" is a CONNECT to "/chat" with no
    // data.
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    packet.nsp = std::string(text.substr(pos, end - pos));
    pos = comma == std::string_view::npos ? end : comma + 1;
  }
  // Digits here are taken as the id, never as data: 213["a"] is type 2, id 13. An id too large for
  // 64 bits refuses the packet.
  if (pos < text.size() && is_digit(text[pos])) {
    packet.id = read_number(text, pos);
    if (!packet.id) return std::nullopt;
  }
  if (pos < text.size()) {
    auto data = parse_bounded(text.substr(pos));
    if (data.fault != JsonFault::none) return std::nullopt;
    packet.data = std::move(data.value);
  }
  if (!data_fits_type(packet)) return std::nullopt;
  return packet;
}

// Writes the type digit and the array directly, with no namespace or id, so the event goes to "/"
// and asks for no acknowledgement.
std::string encode_event(std::string_view event, const Json& data) {
  std::string out = "2[";
  out += dump(Json(std::string(event)));
  out += ',';
  out += dump(data);
  out += ']';
  return out;
}

bool is_reserved_event_name(std::string_view event) {
  static constexpr std::array<std::string_view, 6> reserved = {
      "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
  for (auto name : reserved)
    if (name == event) return true;
  return false;
}

}  // namespace tavrin::api::socketio

/*
 * Checks two layers of text encoding, one inside the other. An Engine.IO polling body is split at
 * record separators into typed packets, and the text of a message packet is in turn a Socket.IO
 * packet with a type, namespace, ack id, attachment count and JSON data. Tables pair each input
 * with the decoded value, or with nullopt where it must be refused. The encoding tests compare
 * exact text, and a round trip ties encode and decode together.
 */
#include "api/socketio/engineio_packet.h"
#include "api/socketio/socketio_packet.h"

#include <gtest/gtest.h>

namespace tavrin::api::socketio {
namespace {

using engineio::PacketType::close;
using engineio::PacketType::message;
using engineio::PacketType::noop;
using engineio::PacketType::ping;
using engineio::PacketType::pong;
using engineio::PacketType::upgrade;

// A string and not a char: a literal plus a char would move the literal's pointer instead of
// appending.
const std::string RS(1, engineio::RECORD_SEPARATOR);

struct PayloadCase {
  std::string name;
  std::string body;
  // nullopt means that the whole body is refused. One bad packet is enough: "4a" followed by a
  // separator yields nothing, not even the packet "a".
  std::optional<std::vector<engineio::Packet>> expected;
};

class EngineioPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(EngineioPayload, DecodesEveryPacketOrRefusesTheBody) {
  EXPECT_EQ(engineio::decode_payload(GetParam().body), GetParam().expected);
}

// The leading digit is the packet type, and a leading b marks base64 data: "bAQIDBA==" gives the
// bytes 1, 2, 3, 4 with the binary flag set. The byte 0x1f is next to the separator 0x1e and must
// stay in the text. In "bAQ*D" the length is right, so only the bad character can cause the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EngineioPayload,
    testing::Values(
        PayloadCase{"three_messages_in_order", "4test1" + RS + "4test2" + RS + "4test3",
                    std::vector<engineio::Packet>{{message, "test1"}, {message, "test2"}, {message, "test3"}}},
        PayloadCase{"text_and_binary", "4hello" + RS + "bAQIDBA==",
                    std::vector<engineio::Packet>{{message, "hello"}, {message, std::string("\x01\x02\x03\x04"), true}}},
        PayloadCase{"pong_and_close", "3" + RS + "1", std::vector<engineio::Packet>{{pong, ""}, {close, ""}}},
        PayloadCase{"probe_and_upgrade", "2probe" + RS + "5",
                    std::vector<engineio::Packet>{{ping, "probe"}, {upgrade, ""}}},
        PayloadCase{"record_separator_only_splits", "4a\x1f" + RS + "6",
                    std::vector<engineio::Packet>{{message, "a\x1f"}, {noop, ""}}},
        PayloadCase{"binary_one_byte_double_padding", "bAQ==",
                    std::vector<engineio::Packet>{{message, std::string("\x01"), true}}},
        PayloadCase{"empty_body", "", std::nullopt},
        PayloadCase{"empty_packet_between", "4a" + RS + RS + "4b", std::nullopt},
        PayloadCase{"trailing_separator", "4a" + RS, std::nullopt},
        PayloadCase{"unknown_type", "7x", std::nullopt},
        PayloadCase{"not_a_packet", "abc", std::nullopt},
        PayloadCase{"base64_wrong_length", "bAQIDB", std::nullopt},
        PayloadCase{"base64_bad_character", "bAQ*D", std::nullopt},
        PayloadCase{"base64_padding_in_the_middle", "bAQ==AAA", std::nullopt},
        PayloadCase{"base64_data_after_padding", "bAQ=B", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(EngineioEncoding, PollingBodyJoinsPacketsWithTheRecordSeparator) {
  std::string body;
  for (auto packet : {engineio::encode(message, "hello"), engineio::encode(ping), engineio::encode(message, "world")})
    engineio::append_to_payload(body, packet);
  // The bytes of "4hello", "2" and "4world" with 0x1e between them. Three packets take two
  // separators, as the decoder refuses a trailing one.
  const std::string expected = "\x34\x68\x65\x6c\x6c\x6f\x1e\x32\x1e\x34\x77\x6f\x72\x6c\x64";
  EXPECT_EQ(body, expected);
}

struct SocketioCase {
  std::string name;
  std::string text;
  std::optional<Packet> expected;
};

class SocketioDecode : public testing::TestWithParam<SocketioCase> {};

TEST_P(SocketioDecode, ParsesAndChecksTheDataAgainstTheType) {
  EXPECT_EQ(decode(GetParam().text), GetParam().expected);
}

// The defaults describe a bare packet in the root namespace, so a case names only what differs. An
// absent id is not id 0, and absent data is not an empty object: "0" and "0{}" decode to different
// packets.
Packet packet(PacketType type, std::string nsp = "/", std::optional<std::uint64_t> id = {}, std::size_t attachments = 0,
              std::optional<Json> data = {}) {
  return Packet{type, std::move(nsp), id, attachments, std::move(data)};
}

// The parts stand in a fixed order: type digit, attachment count with a dash, namespace with a
// comma, ack id, JSON. So "2/admin,13[\"bar\"]" is type 2 in /admin with id 13, "51-[...]" is type
// 5 with one attachment, and "312[]" is type 3 with id 12. The data must suit the type: an event
// needs an array that starts with a string, a connect takes an object or nothing, and a disconnect
// takes nothing. An id too large for 64 bits is refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Packets, SocketioDecode,
    testing::Values(
        SocketioCase{"connect_bare", "0", packet(PacketType::connect)},
        SocketioCase{"connect_empty_auth", "0{}", packet(PacketType::connect, "/", {}, 0, Json::object())},
        SocketioCase{"connect_auth", R"(0{"token":"123"})",
                     packet(PacketType::connect, "/", {}, 0, Json{{"token", "123"}})},
        SocketioCase{"connect_namespace", "0/admin,", packet(PacketType::connect, "/admin")},
        SocketioCase{"connect_namespace_without_comma", "0/random", packet(PacketType::connect, "/random")},
        SocketioCase{"disconnect", "1", packet(PacketType::disconnect)},
        SocketioCase{"disconnect_namespace", "1/admin,", packet(PacketType::disconnect, "/admin")},
        SocketioCase{"event", R"(2["hello"])", packet(PacketType::event, "/", {}, 0, Json::array({"hello"}))},
        SocketioCase{"event_with_ack", R"(2456["message-with-ack",1,"2",{"3":[false]}])",
                     packet(PacketType::event, "/", 456, 0,
                            Json::array({"message-with-ack", 1, "2", Json{{"3", Json::array({false})}}}))},
        SocketioCase{"event_in_namespace_with_ack", R"(2/admin,13["bar"])",
                     packet(PacketType::event, "/admin", 13, 0, Json::array({"bar"}))},
        SocketioCase{"ack_empty", "312[]", packet(PacketType::ack, "/", 12, 0, Json::array())},
        SocketioCase{"binary_event", R"(51-["baz",{"_placeholder":true,"num":0}])",
                     packet(PacketType::binary_event, "/", {}, 1,
                            Json::array({"baz", Json{{"_placeholder", true}, {"num", 0}}}))},
        SocketioCase{"connect_error_object", R"(4{"message":"Not authorized"})",
                     packet(PacketType::connect_error, "/", {}, 0, Json{{"message", "Not authorized"}})},
        SocketioCase{"unknown_type", "7", std::nullopt},
        SocketioCase{"empty", "", std::nullopt},
        SocketioCase{"event_not_array", "2{}", std::nullopt},
        SocketioCase{"event_empty_array", "2[]", std::nullopt},
        SocketioCase{"event_name_not_string", "2[{}]", std::nullopt},
        SocketioCase{"event_bad_json", R"(2abc["x"])", std::nullopt},
        SocketioCase{"event_truncated_json", R"(2["x")", std::nullopt},
        SocketioCase{"event_without_data", "2", std::nullopt},
        SocketioCase{"connect_with_array", "0[]", std::nullopt},
        SocketioCase{"disconnect_with_data", "1{}", std::nullopt},
        SocketioCase{"ack_not_array", "31{}", std::nullopt},
        SocketioCase{"binary_without_count", R"(5["x"])", std::nullopt},
        SocketioCase{"ack_id_overflow", R"(299999999999999999999999["x"])", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SocketioDecode, RefusesDataNestedBeyondTheLimit) {
  const auto event_nested = [](int depth) {
    // The event's own array is the first level, so depth 3 gives 2["x",[[]]] with two arrays
    // inside it.
    const auto inner = static_cast<std::size_t>(depth - 1);
    return "2[\"x\"," + std::string(inner, '[') + std::string(inner, ']') + "]";
  };
  EXPECT_TRUE(decode(event_nested(tavrin::MAX_JSON_DEPTH)).has_value());
  EXPECT_FALSE(decode(event_nested(tavrin::MAX_JSON_DEPTH + 1)).has_value());
  // Far beyond the limit, the answer must still be a plain refusal: a parser that recursed through
  // every level could run out of stack.
  EXPECT_FALSE(decode(event_nested(52000)).has_value());
}

TEST(SocketioEncoding, WritesTheFormsClientsExpect) {
  EXPECT_EQ(encode(packet(PacketType::connect, "/", {}, 0, Json{{"sid", "abc"}})), R"(0{"sid":"abc"})");
  EXPECT_EQ(encode(packet(PacketType::connect_error, "/random", {}, 0, Json{{"message", "Invalid namespace"}})),
            R"(4/random,{"message":"Invalid namespace"})");
  // A namespace other than the root keeps its comma even when no data follows.
  EXPECT_EQ(encode(packet(PacketType::disconnect, "/admin")), "1/admin,");
  EXPECT_EQ(encode_event("hey", "Jude"), R"(2["hey","Jude"])");
  // The text is compared exactly, with power before cadence, so Json has to keep keys in the order
  // of insertion. A type that sorts its keys would fail here.
  EXPECT_EQ(encode_event("device:AA:BB:measurements", Json{{"power", 200}, {"cadence", nullptr}}),
            R"(2["device:AA:BB:measurements",{"power":200,"cadence":null}])");
}

TEST(SocketioEncoding, InvalidUtf8IsReplacedNotThrown) {
  const auto text = encode_event("device_update", Json{{"name", std::string("Tacx\xff")}});
  // The lone byte 0xff comes out as 0xef 0xbf 0xbd, the UTF-8 form of the replacement character
  // U+FFFD. One bad device name thus costs a character and not the whole event.
  EXPECT_EQ(text, "2[\"device_update\",{\"name\":\"Tacx\xef\xbf\xbd\"}]");
  EXPECT_TRUE(decode(text).has_value());
}

// The binary_ack announces two attachments but holds one placeholder. It must come back unchanged,
// so decode may not check the count against the placeholders.
TEST(SocketioEncoding, EncodedPacketsDecodeToThemselves) {
  for (const auto& p : {packet(PacketType::event, "/admin", 7, 0, Json::array({"x", 1})),
                        packet(PacketType::binary_ack, "/", 3, 2, Json::array({Json{{"_placeholder", true}}})),
                        packet(PacketType::connect, "/", {}, 0, Json{{"sid", "s"}})})
    EXPECT_EQ(decode(encode(p)), p) << encode(p);
}

TEST(SocketioEncoding, ReservedEventNames) {
  for (auto name : {"connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"})
    EXPECT_TRUE(is_reserved_event_name(name)) << name;
  // "Connect" shows that case matters: only the exact spelling is reserved.
  for (auto name : {"device_update", "device:x:measurements", "Connect"}) EXPECT_FALSE(is_reserved_event_name(name));
}

}  // namespace
}  // namespace tavrin::api::socketio

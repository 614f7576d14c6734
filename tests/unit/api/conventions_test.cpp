// How every route reads its body and its fields.
#include "api/conventions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

// Without a content type the request has no such header at all, which the tests tell apart from a
// type that is merely wrong.
api::http::Request request(std::string body, std::optional<std::string> content_type) {
  api::http::Request r;
  r.method = "POST";
  if (content_type) r.headers = {{"Content-Type", *content_type}};
  r.body = std::move(body);
  return r;
}

// The status a reading refused with, or 0 with the object it read.
struct Read {
  int status = 0;
  Json body;
};

// Takes the reader as a function pointer so that read_body and read_lenient go through the same
// check. Just ClientError counts as a refusal, and it must carry a message; another exception
// fails the test.
Read read(Json (*reader)(const api::http::Request&), const api::http::Request& r) {
  try {
    return {0, reader(r)};
  } catch (const api::ClientError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    return {e.status(), nullptr};
  }
}

struct BodyCase {
  std::string body;
  std::optional<std::string> content_type;
  int status;         // of read_body; 0: read
  int exit_status;    // of read_lenient, the exit route's
  const char* field;  // the field the read object holds, when read
};

// Runs each body through both readers. They part on a wrong or absent type and on broken JSON:
// read_body refuses with 415 or 400, while read_lenient goes on. Both refuse an array and nesting
// one level deeper than MAX_JSON_DEPTH with 400.
TEST(BodyReading, AnythingButJsonIsRefusedWhileEmptyKeepsTheDefaults) {
  const BodyCase cases[] = {
      {R"({"grade": 7.7})", "application/json", 0, 0, "grade"},
      {R"({"grade": 7.7})", "Application/JSON; charset=utf-8", 0, 0, "grade"},
      {R"({"grade": 7.7})", "application/merge-patch+json", 0, 0, "grade"},
      // What fetch() sends for a string body, a form, and a body without a type.
      {R"({"grade": 7.7})", "text/plain", 415, 0, nullptr},
      {R"({"grade": 7.7})", "text/plain;charset=UTF-8", 415, 0, nullptr},
      {"grade=7.7", "application/x-www-form-urlencoded", 415, 0, nullptr},
      {R"({"grade": 7.7})", std::nullopt, 415, 0, nullptr},
      {R"({"grade": 7.7})", "application/jsonp", 415, 0, nullptr},
      // Nothing to read: each route's defaults, whatever the type says.
      {"", std::nullopt, 0, 0, nullptr},
      {"", "text/plain", 0, 0, nullptr},
      {"  \r\n", "application/x-www-form-urlencoded", 0, 0, nullptr},
      {"null", "application/json", 0, 0, nullptr},
      {"{}", "application/json", 0, 0, nullptr},
      // Declared as JSON but not an object of fields.
      {R"({"grade": 7.7)", "application/json", 400, 0, nullptr},
      {"[1, 2]", "application/json", 400, 400, nullptr},
      {std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'), "application/json", 400, 400,
       nullptr},
  };
  for (const auto& c : cases) {
    // Forty characters identify a case without printing the whole of the deeply nested one.
    SCOPED_TRACE(c.body.substr(0, 40) + " as " + c.content_type.value_or("(no type)"));
    const auto r = request(c.body, c.content_type);
    const auto body = read(api::read_body, r);
    EXPECT_EQ(body.status, c.status);
    // A body that was read must be an object even when the text was empty or "null"; with no field
    // expected it has to be empty.
    if (body.status == 0) {
      ASSERT_TRUE(body.body.is_object());
      EXPECT_EQ(body.body.size(), c.field ? 1u : 0u);
      if (c.field) {
        EXPECT_TRUE(body.body.contains(c.field));
      }
    }
    // Just the status is compared here, so the cases say nothing about which fields the lenient
    // reader returns.
    const auto exit = read(api::read_lenient, r);
    EXPECT_EQ(exit.status, c.exit_status);
  }
}

TEST(BodyReading, TheRefusalNamesTheTypeToSend) {
  try {
    api::read_body(request(R"({"grade": 7.7})", "text/plain"));
    // Reached when nothing was thrown; FAIL() records that and leaves the test.
    FAIL() << "read";
  } catch (const api::ClientError& e) {
    EXPECT_EQ(e.status(), 415);
    EXPECT_NE(std::string(e.what()).find("application/json"), std::string::npos) << e.what();
  }
}

// A field's reading: the value read, or the error text it is refused with.
using Outcome = std::variant<double, std::string>;

// Brings both field readers to one type: an absent field becomes the text "(absent)", a refusal
// its message, and a value a double. The cast rounds large integers, so 9223372036854775807
// compares equal to 2^63 as a double.
template <class Read>
Outcome outcome(Read read_field) {
  try {
    const auto value = read_field();
    if (!value) return std::string("(absent)");
    return static_cast<double>(*value);
  } catch (const api::ClientError& e) {
    EXPECT_EQ(e.status(), 400);
    return std::string(e.what());
  }
}

struct FieldCase {
  const char* json;  // the field's value as a client writes it
  Outcome number;
  Outcome whole;
};

// Reads each value as a number and as a whole number. A JSON number loses its fraction toward
// zero, 200.7 to 200 and -3.5 to -3, but a text must itself spell an integer: "+4.5e1" is the
// number 45 and no whole number. The message tells a wrong kind from a value too large, as
// 9223372036854775808 is.
TEST(FieldReading, NumbersAreNumbersOrTextsHoldingOneAndNeverBooleans) {
  const FieldCase cases[] = {
      {"200", 200.0, 200.0},
      {"200.7", 200.7, 200.0},
      {"-3.5", -3.5, -3.0},
      {"0", 0.0, 0.0},
      {R"(" 250 ")", 250.0, 250.0},
      {R"("+4.5e1")", 45.0, std::string("w must be an integer")},
      {"true", std::string("w must be a number"), std::string("w must be an integer")},
      {"false", std::string("w must be a number"), std::string("w must be an integer")},
      {"null", std::string("w must be a number"), std::string("w must be an integer")},
      {R"("abc")", std::string("w must be a number"), std::string("w must be an integer")},
      {R"("")", std::string("w must be a number"), std::string("w must be an integer")},
      {R"("0x10")", std::string("w must be a number"), std::string("w must be an integer")},
      {"[1]", std::string("w must be a number"), std::string("w must be an integer")},
      {R"({"v": 1})", std::string("w must be a number"), std::string("w must be an integer")},
      {"1e308", 1e308, std::string("w is out of range: 1e+308")},
      {R"("1e999")", std::string(R"(w is out of range: "1e999")"), std::string("w must be an integer")},
      {"9223372036854775807", 9223372036854775807.0, 9223372036854775807.0},
      {"9223372036854775808", 9223372036854775808.0, std::string("w is out of range: 9223372036854775808")},
      {R"("99999999999999999999")", 1e20, std::string(R"(w is out of range: "99999999999999999999")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json body{{"w", Json::parse(c.json)}};
    EXPECT_EQ(outcome([&] { return api::number_field(body, "w"); }), c.number);
    EXPECT_EQ(outcome([&] { return api::whole_number_field(body, "w"); }), c.whole);
  }
  // A missing field is no error, unlike one that is present and null, which the table above
  // expects to be refused.
  EXPECT_EQ(outcome([] { return api::number_field(Json::object(), "w"); }), Outcome(std::string("(absent)")));
}

TEST(FieldReading, ABoundedWholeNumberNamesItsRange) {
  const std::pair<const char*, Outcome> cases[] = {
      {"0", 0.0},
      {"255", 255.0},
      {R"("7")", 7.0},
      {"3.9", 3.0},
      {"256", std::string("exit_code must be from 0 to 255")},
      {"-1", std::string("exit_code must be from 0 to 255")},
      {"2147483648", std::string("exit_code must be from 0 to 255")},
      {"18446744073709551616", std::string("exit_code must be from 0 to 255")},
      {"1e30", std::string("exit_code must be from 0 to 255")},
      {R"("300")", std::string("exit_code must be from 0 to 255")},
      {"true", std::string("exit_code must be an integer")},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    const Json body{{"exit_code", Json::parse(json)}};
    EXPECT_EQ(outcome([&] { return api::whole_number_field(body, "exit_code", 0, 255); }), expected);
  }
}

}  // namespace
}  // namespace tavrin::testing

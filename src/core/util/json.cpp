/*
 * Reads, writes and tests JSON values. Two recursive writers serve different ends: write produces
 * the whole spaced, ASCII-only text for dump_written, while write_prefix produces compact text for
 * json_prefix and stops soon after the limit. parse_bounded limits nesting while it parses, which
 * also bounds the recursion of a later write of that value.
 */
#include "core/util/json.h"

#include <algorithm>
#include <cstdio>

namespace tavrin {
namespace {

// The code must not exceed 0xFFFF, since the escape has exactly four digits; write_string splits
// larger code points first.
void append_u_escape(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; nlohmann's strings are valid UTF-8
// (it refuses to parse anything else), so no error path is needed beyond a
// defensive fallback that escapes the byte.
unsigned next_code_point(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // Keeps the payload bits of the lead byte, then the loop adds six bits per following byte: C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  unsigned cp = extra == 3 ? b0 & 0x07u : extra == 2 ? b0 & 0x0Fu : extra == 1 ? b0 & 0x1Fu : b0;
  // A sequence that would run past the end is cut to its first byte, so the loop below never reads
  // beyond the string. For a single byte the test cannot hold.
  if (i + static_cast<std::size_t>(extra) >= s.size() + (extra ? 0 : 1)) extra = 0;
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3Fu);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    unsigned cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
      // d83d and lower ten bits de00.
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

// Recurses once per nesting level with no limit of its own, so the caller must keep the value's
// depth moderate.
void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null need no spacing or escapes, so the library's own text serves;
      // it writes a NaN or infinite number as null.
      out += v.dump();
  }
}

// Parsing unwinds with this once the nesting is too deep.
struct TooDeep {};

bool opens_container(Json::parse_event_t event) {
  return event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
}

// Appends the compact text of `s` until `out` holds more than `limit`
// characters; a long string is never written whole.
void write_string_prefix(std::string& out, const std::string& s, std::size_t limit) {
  // Takes just enough bytes to pass the limit: with limit 10 and 4 characters in out, 11 - 4 = 7.
  // The min stops the unsigned subtraction from wrapping once out is already longer.
  const std::size_t wanted = limit + 1 - std::min(out.size(), limit + 1);
  // The cut may fall inside a multi-byte character; the replace handler keeps dump from throwing
  // on that or on other invalid UTF-8.
  out += Json(s.substr(0, wanted)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends the compact text of `value`, stopping once `out` holds more than
// `limit` characters. Each level writes at least one character, so the
// recursion is no deeper than `limit`.
void write_prefix(std::string& out, const Json& value, std::size_t limit) {
  if (out.size() > limit) return;
  switch (value.type()) {
    case Json::value_t::object:
      out += '{';
      // The loop leaves members out only once out is over the limit, so json_prefix then cuts the
      // text and marks it with dots.
      for (auto it = value.begin(); it != value.end() && out.size() <= limit; ++it) {
        if (it != value.begin()) out += ',';
        write_string_prefix(out, it.key(), limit);
        out += ':';
        write_prefix(out, it.value(), limit);
      }
      out += '}';
      break;
    case Json::value_t::array:
      out += '[';
      for (auto it = value.begin(); it != value.end() && out.size() <= limit; ++it) {
        if (it != value.begin()) out += ',';
        write_prefix(out, *it, limit);
      }
      out += ']';
      break;
    case Json::value_t::string:
      write_string_prefix(out, value.get_ref<const std::string&>(), limit);
      break;
    default:
      out += value.dump();
  }
}

}  // namespace

ParsedJson parse_bounded(std::string_view text) {
  const Json::parser_callback_t refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container starts at depth 0, so 64 levels pass and the 65th, at depth 64,
    // throws. Returning false would merely drop that value and let parsing go on.
    if (opens_container(event) && depth >= MAX_JSON_DEPTH) throw TooDeep{};
    return true;
  };
  try {
    // With exceptions turned off, malformed text yields a discarded value instead of a parse
    // error.
    Json value = Json::parse(text, refuse_deep, false);
    if (value.is_discarded()) return {std::move(value), JsonFault::malformed};
    return {std::move(value), JsonFault::none};
  } catch (const TooDeep&) {
    return {Json(Json::value_t::discarded), JsonFault::too_deep};
  }
}

std::string json_prefix(const Json& value, std::size_t limit) {
  std::string out;
  write_prefix(out, value, limit);
  // The limit must be at least 3, because the subtraction is unsigned. With limit 10, a longer
  // text keeps 7 characters before the dots.
  return out.size() > limit ? out.substr(0, limit - 3) + "..." : out;
}

std::string dump_written(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    // Binary and discarded values end here, so check the fault of a ParsedJson before asking
    // whether its value is truthy.
    default: return true;
  }
}

}  // namespace tavrin

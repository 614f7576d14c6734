#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin {

// Insertion order is part of several answers, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

// The written form used for files and standard output: ", " between members
// and items, ": " after keys, every character outside ASCII as a \u escape
// (surrogate pairs above U+FFFF).
std::string dump_written(const Json& value);

// How deep arrays and objects may nest in JSON read from outside the
// process: far above anything a client sends, and shallow enough that every
// recursive copy, comparison or writer of the value stays well within a
// thread's stack.
inline constexpr int MAX_JSON_DEPTH = 64;

enum class JsonFault { none, malformed, too_deep };

struct ParsedJson {
  Json value;  // discarded unless `fault` is none
  JsonFault fault = JsonFault::none;
};

// Parses JSON text from outside the process. Parsing stops as soon as arrays
// and objects nest deeper than MAX_JSON_DEPTH, so no deeper value is ever
// built.
ParsedJson parse_bounded(std::string_view text);

// The compact JSON text of `value`, cut to at most `limit` characters (the
// last three then "..."). Only that prefix is ever written, whatever the
// size of the value; text that is not UTF-8 comes out with replacement
// characters.
std::string json_prefix(const Json& value, std::size_t limit);

// Truthiness of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace tavrin

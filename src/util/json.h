#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin {

// Insertion order is part of several answers, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

// The written form used for files and standard output: ", " between members
// and items, ": " after keys, every character outside ASCII as a \u escape
// (surrogate pairs above U+FFFF).
std::string dump_written(const Json& value);

// Truthiness of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace tavrin

#pragma once
#include <string>
#include <string_view>
#include <vector>

// Text the protocols treat without regard to case: header names, media
// types, addresses, UUIDs, names. ASCII only, whatever the locale: a byte
// outside ASCII is kept as it is.
namespace tavrin {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b) noexcept;

// Without any of `chars` at either end: by default, white space.
std::string_view trim(std::string_view text, std::string_view chars = " \t\n\r\f\v") noexcept;

// The pieces between the separators, empty ones included ("a,,b" is "a",
// "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace tavrin

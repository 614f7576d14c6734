#pragma once
#include <string>
#include <string_view>

// Text the protocols treat without regard to case: header names, media
// types, addresses, UUIDs, names. ASCII only, whatever the locale: a byte
// outside ASCII is kept as it is.
namespace tavrin {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b) noexcept;

// Without the white space (" \t\n\r\f\v") at either end.
std::string_view trim_space(std::string_view text) noexcept;

}  // namespace tavrin

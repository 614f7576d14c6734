#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// Replaces each "%XX" by its byte; a '%' not followed by two hex digits
// stays as it is. `plus_is_space` for query strings.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The target without its query.
std::string_view target_path(std::string_view target);

}  // namespace tavrin

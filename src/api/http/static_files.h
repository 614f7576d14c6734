#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/http/router.h"

namespace tavrin::api::http {

// The Content-Type for a file, from its extension; HTML is UTF-8.
std::string_view content_type_for(const std::filesystem::path& file);

// Answers the embedded file `name` ("trainer_ui.html", "vendor/uPlot.min.css")
// with its type, its ETag and "Cache-Control: no-cache", so that a browser
// keeps it and asks again only whether it changed: 304 without a body when
// `if_none_match` (the request's If-None-Match) names its ETag. 404 for a
// name that is not embedded.
Response serve_embedded(std::string_view name, std::optional<std::string_view> if_none_match);

}  // namespace tavrin::api::http

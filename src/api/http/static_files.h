#pragma once
#include <filesystem>
#include <string_view>

#include "api/http/router.h"

namespace tavrin::http {

// The Content-Type for a file, from its extension; HTML is UTF-8.
std::string_view content_type_for(const std::filesystem::path& file);

// Answers the file at `relative` (a URL path, '/'-separated, already
// percent-decoded) under `root`: 404 when it does not exist, is not a
// regular file, or names anything outside `root` (".." segments, absolute
// paths, links leading out). Throws std::runtime_error when it exists but
// cannot be read.
Response serve_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace tavrin::http

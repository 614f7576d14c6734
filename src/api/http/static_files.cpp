/*
 * Looks up a requested name in the embedded files, takes the Content-Type from its extension, and
 * lets the request's If-None-Match decide between the full body and an empty 304.
 */
#include "api/http/static_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "api/http/embedded_files.h"
#include "core/util/text.h"

namespace tavrin::api::http {
namespace {

// If-None-Match holds "*" or a comma-separated list of (possibly weak) tags.
bool names_tag(std::string_view header, std::string_view etag) {
  for (const auto listed : split(header, ',')) {
    auto item = trim(listed, " ");
    // The weak mark is dropped from the listed tag only, so W/"a" matches an etag of "a". Quotes
    // are compared too, so the embedded etag has to include them.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  }};
  // Only the last suffix counts, dot included: vendor/uPlot.min.css gives .css. Case matters, so
  // .HTML falls through to application/octet-stream.
  const auto extension = file.extension().string();
  for (const auto& [ext, type] : types)
    if (ext == extension) return type;
  return "application/octet-stream";
}

Response serve_embedded(std::string_view name, std::optional<std::string_view> if_none_match) {
  const auto files = embedded_files();
  const auto file = std::find_if(files.begin(), files.end(), [name](const EmbeddedFile& f) { return f.name == name; });
  if (file == files.end()) return Response::error("Not found: " + std::string(name), 404);
  Response response;
  response.content_type = std::string(content_type_for(std::string(file->name)));
  // Set before the tag is checked, so a 304 carries the same ETag and Cache-Control as a full
  // answer.
  response.headers = {{"ETag", std::string(file->etag)}, {"Cache-Control", "no-cache"}};
  if (if_none_match && names_tag(*if_none_match, file->etag)) {
    response.status = 304;
  } else {
    response.body = std::string(file->body);
  }
  return response;
}

}  // namespace tavrin::api::http

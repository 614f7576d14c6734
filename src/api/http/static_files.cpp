#include "api/http/static_files.h"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace tavrin::http {
namespace {

// Segments that could step out of the root or be read differently by the
// file system than by the URL.
bool is_safe_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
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
  const auto extension = file.extension().string();
  for (const auto& [ext, type] : types)
    if (ext == extension) return type;
  return "application/octet-stream";
}

Response serve_file(const std::filesystem::path& root, std::string_view relative) {
  auto not_found = [&] { return Response::error("Not found: " + std::string(relative), 404); };
  if (!is_safe_relative(relative)) return not_found();

  std::error_code ec;
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return not_found();
  const auto file = std::filesystem::canonical(base / std::filesystem::path(std::string(relative)), ec);
  if (ec) return not_found();
  const auto [end, ignored] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (end != base.end() || !std::filesystem::is_regular_file(file, ec)) return not_found();

  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  Response response;
  response.content_type = std::string(content_type_for(file));
  response.body = std::move(body);
  return response;
}

}  // namespace tavrin::http

#pragma once
#include <span>
#include <string_view>

namespace tavrin::api::http {

// A file compiled into the program: the pages and the browser libraries.
struct EmbeddedFile {
  std::string_view name;  // "trainer_ui.html", "vendor/uPlot.min.css", ...
  std::string_view body;
  std::string_view etag;  // quoted, from the content
};

// Every embedded file. The definition is generated at build time
// (cmake/embedded_files.cmake).
std::span<const EmbeddedFile> embedded_files();

}  // namespace tavrin::api::http

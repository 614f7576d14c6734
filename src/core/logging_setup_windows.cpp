/*
 * Answers the log's system questions on Windows, with CRLF line ends and a fixed trace log path.
 */
#include "core/logging_setup.h"
#include "core/logging_setup_system.h"

namespace tavrin::logging {

std::tm local_time(std::time_t time) {
  std::tm local{};
  // Microsoft's localtime_s takes the result first.
  localtime_s(&local, &time);
  return local;
}

std::string_view trace_log_line_end() { return "\r\n"; }

std::thread start_log_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::filesystem::path btle_trace_log_path() { return "C:\\tavrin\\btle.log"; }

}  // namespace tavrin::logging

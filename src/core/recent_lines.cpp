/*
 * Keeps a bounded queue of formatted log lines, dropping the oldest when full, and hands out
 * copies.
 */
#include "core/recent_lines.h"

namespace tavrin::logging {

std::vector<std::string> RecentLines::lines() {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

// base_sink calls this holding mutex_, which lines() also takes, so it must not lock again.
void RecentLines::sink_it_(const spdlog::details::log_msg& record) {
  spdlog::memory_buf_t formatted;
  formatter_->format(record, formatted);
  std::string line(formatted.data(), formatted.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

}  // namespace tavrin::logging

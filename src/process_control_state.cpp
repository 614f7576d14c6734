/*
 * Locates the state directory and reads, writes and removes the PID file. Reading goes through
 * parse_pid, so a damaged file gives no pid rather than an error, while failed writes throw.
 */
#include "process_control_state.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tavrin::process_control {
namespace fs = std::filesystem;

fs::path ensure_state_dir(const fs::path& executable) {
  fs::path dir;
  if (const char* value = std::getenv("TAVRIN_RUNTIME_STATE_DIR")) {
    dir = *value ? fs::path(value) : fs::current_path();
  } else {
    // An executable at /opt/x/bin/tool gives /opt/x.
    dir = executable.parent_path().parent_path();
  }
  dir = fs::absolute(dir);
  fs::create_directories(dir);
  // canonical fails on a path that does not exist, so the directories must be created first.
  return fs::canonical(dir);
}

std::optional<Pid> parse_pid(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  // from_chars accepts a minus sign but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  Pid pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The end check refuses trailing text such as "12ab"; a number too large for Pid sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<Pid> read_pid(const fs::path& pid_file) {
  std::ifstream in(pid_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_pid(text.str());
}

void write_pid(const fs::path& pid_file, Pid pid) {
  std::ofstream out(pid_file, std::ios::binary | std::ios::trunc);
  out << pid;
  // Closing flushes the buffered digits, so a write that fails only then is still seen by the
  // check below.
  out.close();
  if (!out) {
    const int error = errno ? errno : EIO;
    throw std::system_error(error, std::generic_category(), "Cannot write " + pid_file.string());
  }
}

void remove_pid_file(const fs::path& pid_file) { fs::remove(pid_file); }

}  // namespace tavrin::process_control

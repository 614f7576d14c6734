#include "control/process_control_state.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "core/util/text.h"

namespace tavrin::control::process_control {
namespace fs = std::filesystem;

fs::path ensure_state_dir(const fs::path& executable) {
  fs::path dir;
  if (const char* value = std::getenv("TAVRIN_RUNTIME_STATE_DIR")) {
    dir = *value ? fs::path(value) : fs::current_path();
  } else {
    dir = executable.parent_path().parent_path();
  }
  dir = fs::absolute(dir);
  fs::create_directories(dir);
  // canonical needs an existing path, so the directory is created first.
  return fs::canonical(dir);
}

std::optional<Pid> checked_pid(long long value) {
  // The range is tested before the cast, since Pid is only 32 bits wide on some systems.
  if (value <= 0 || value > MAX_PID) return std::nullopt;
  return static_cast<Pid>(value);
}

std::optional<Pid> parse_pid(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // from_chars takes a minus sign but no plus, so "+42" is cut to "42"; "42x" fails below because
  // parsing stops before the end.
  if (text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return checked_pid(value);
}

std::optional<Pid> read_pid(const fs::path& pid_file) {
  std::ifstream in(pid_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_pid(text.str());
}

namespace {

[[noreturn]] void throw_cannot_write(const fs::path& pid_file, int error) {
  // A zero code would describe the failure as success, so EIO stands in.
  throw std::system_error(error ? error : EIO, std::generic_category(), "Cannot write " + pid_file.string());
}

}  // namespace

PidFileWriter::PidFileWriter(fs::path pid_file)
    : pid_file_(std::move(pid_file)),
      temporary_(pid_file_.string() + "." + std::to_string(std::random_device{}()) + ".tmp") {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory passes.
  if (fs::is_directory(fs::symlink_status(pid_file_, ec))) throw_cannot_write(pid_file_, EISDIR);
  // "x": a fresh file only, never one (or a link) that is already there.
  std::FILE* file = std::fopen(temporary_.string().c_str(), "wbx");
  if (!file) throw_cannot_write(pid_file_, errno);
  std::fclose(file);
}

PidFileWriter::~PidFileWriter() {
  std::error_code ignored;
  if (!committed_) fs::remove(temporary_, ignored);
}

void PidFileWriter::commit(Pid pid) {
  {
    std::ofstream out(temporary_, std::ios::binary | std::ios::trunc);
    out << pid;
    // Closing flushes, so a full disk shows here, before the rename touches the old PID file.
    out.close();
    if (!out) throw_cannot_write(pid_file_, errno);
  }
  std::error_code ec;
  fs::rename(temporary_, pid_file_, ec);
  if (ec) throw_cannot_write(pid_file_, ec.value());
  committed_ = true;
}

void write_pid(const fs::path& pid_file, Pid pid) { PidFileWriter(pid_file).commit(pid); }

void remove_pid_file(const fs::path& pid_file) {
  std::error_code ec;
  // fs::remove would delete an empty directory, hence the check first.
  if (fs::is_directory(fs::symlink_status(pid_file, ec))) return;
  fs::remove(pid_file, ec);
}

}  // namespace tavrin::control::process_control

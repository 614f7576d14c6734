#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::control::process_control {

// A process id as the control tool handles it. Zero and negative numbers
// never get this far: to kill() they mean "my group" or "every process",
// so a PID file or a status answer holding one counts as naming no process.
using Pid = long;

// The largest id a process can have here (pid_t on POSIX, and well above
// any Windows id). A larger number names no process: passed on to the
// system it would wrap, 4294967295 becoming -1.
inline constexpr Pid MAX_PID = 2147483647;

// `value` as a pid when it can be one: from 1 to MAX_PID.
std::optional<Pid> checked_pid(long long value);

inline constexpr const char* PID_FILE_NAME = ".ble_server.pid";

// The state directory: TAVRIN_RUNTIME_STATE_DIR (set but empty: the working
// directory), otherwise the parent of the directory that holds the
// executable. Absolute, with symbolic links resolved, and created with any
// missing parents. Throws std::filesystem::filesystem_error when it cannot
// be created.
std::filesystem::path ensure_state_dir(const std::filesystem::path& executable);

// The pid held in a PID file's text: a decimal integer with optional sign
// and surrounding white space. None for anything else, and for a number
// that checked_pid refuses.
std::optional<Pid> parse_pid(std::string_view text);

// The recorded pid; none when the file is missing, unreadable or does not
// hold a usable pid.
std::optional<Pid> read_pid(const std::filesystem::path& pid_file);

// A PID file about to be written, made before the server is launched so
// that a file that cannot be written is known while there is nothing to
// undo. The pid goes into a new file beside it, which then replaces the PID
// file in one step: a reader never sees half a pid, and a symbolic link in
// its place is replaced rather than followed.
class PidFileWriter {
 public:
  // Creates the new file. Throws std::system_error when it cannot be
  // created or when the PID file's place holds something it cannot replace
  // (a directory).
  explicit PidFileWriter(std::filesystem::path pid_file);
  PidFileWriter(const PidFileWriter&) = delete;
  PidFileWriter& operator=(const PidFileWriter&) = delete;
  // Removes the new file unless it was committed.
  ~PidFileWriter();

  // Records `pid` in decimal digits without a line end. Throws
  // std::system_error when it cannot.
  void commit(Pid pid);

 private:
  std::filesystem::path pid_file_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

// PidFileWriter's two steps at once.
void write_pid(const std::filesystem::path& pid_file, Pid pid);

// Deletes the PID file; a missing one is fine. Something that is not a
// file (a directory), or a file that cannot be deleted, is left alone:
// nothing the commands do depends on its going.
void remove_pid_file(const std::filesystem::path& pid_file);

}  // namespace tavrin::control::process_control

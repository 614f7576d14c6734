#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::process_control {

// A process id as the control tool handles it. Zero and negative numbers
// never get this far: to kill() they mean "my group" or "every process",
// so a PID file or a status answer holding one counts as naming no process.
using Pid = long;

inline constexpr const char* PID_FILE_NAME = ".ble_server.pid";

// The state directory: TAVRIN_RUNTIME_STATE_DIR (set but empty: the working
// directory), otherwise the parent of the directory that holds the
// executable. Absolute, with symbolic links resolved, and created with any
// missing parents. Throws std::filesystem::filesystem_error when it cannot
// be created.
std::filesystem::path ensure_state_dir(const std::filesystem::path& executable);

// The pid held in a PID file's text: a decimal integer with optional sign
// and surrounding white space. None for anything else, and for a pid that
// is not positive.
std::optional<Pid> parse_pid(std::string_view text);

// The recorded pid; none when the file is missing, unreadable or does not
// hold a usable pid.
std::optional<Pid> read_pid(const std::filesystem::path& pid_file);

// Records `pid` in decimal digits without a line end. Throws
// std::system_error when the file cannot be written.
void write_pid(const std::filesystem::path& pid_file, Pid pid);

// Deletes the PID file; a missing file is fine. Throws
// std::filesystem::filesystem_error on any other failure.
void remove_pid_file(const std::filesystem::path& pid_file);

}  // namespace tavrin::process_control

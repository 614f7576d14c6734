/*
 * Judges from a process's arguments whether it is a server and for which port, and waits for
 * processes to end. servers_for_port joins this to the system-specific code, which lists the
 * candidates and reads their arguments. Nothing is cached, so each call sees the processes as they
 * are at that moment.
 */
#include "control/process_control.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <thread>

// What does not depend on the system; process_control_posix.cpp and
// process_control_windows.cpp hold the rest.
namespace tavrin::control::process_control {
namespace fs = std::filesystem;

bool is_package_control_command(std::string_view arg) {
  return arg == "start" || arg == "stop" || arg == "status" || arg == "restart";
}

bool is_server_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // stem() drops the directory and one extension, so "/opt/tavrin-ble-backend" and
  // "tavrin-ble-backend.exe" both match.
  if (fs::path(argv[0]).stem() == PACKAGE_ENTRY_NAME) return argv.size() == 1 || !is_package_control_command(argv[1]);
  return std::find(argv.begin() + 1, argv.end(), "serve") != argv.end();
}

std::optional<int> port_option(const std::vector<std::string>& argv) {
  constexpr std::string_view name = "--port";
  std::optional<std::string_view> value;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Stepping over the value keeps it from being read as an option; a trailing "--port" without
    // one changes nothing.
    if (arg == name && i + 1 < argv.size()) value = argv[++i];
    else if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      value = arg.substr(name.size() + 1);
  }
  if (!value) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
  // from_chars stops at the first character that does not fit: "80x" yields 80 with `end` short of
  // the text, which counts as no port.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return port;
}

bool serves_port(const std::vector<std::string>& argv, int port, int default_port) {
  return port_option(argv).value_or(default_port) == port;
}

std::vector<Pid> servers_for_port(const fs::path& executable, int port, int default_port) {
  std::vector<Pid> found;
  for (const Pid pid : server_processes(executable)) {
    const auto argv = command_line(pid);
    if (argv && serves_port(*argv, port, default_port)) found.push_back(pid);
  }
  return found;
}

bool wait_for_exit(Pid pid, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked before the clock is read, so a zero or negative limit still reports a process that has
  // already ended.
  while (is_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tavrin::control::process_control

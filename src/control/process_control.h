#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/process_control_state.h"

namespace tavrin::control::process_control {

// This program's executable, with symbolic links resolved (the
// tavrin-ble-backend link thus gives tavrin-ble-server).
std::filesystem::path own_executable();

Pid own_pid();

// Whether a process with that id exists; false for none. One that we may
// not signal still counts as running. One that has ended but was never
// reaped (a zombie: a detached server loses its parent, and not every init
// reaps) does not.
bool is_running(std::optional<Pid> pid);

// The program's second name: run under it, the program is the package
// entry, which serves unless the first argument is one of the control
// commands that it hands over.
inline constexpr std::string_view PACKAGE_ENTRY_NAME = "tavrin-ble-backend";
bool is_package_control_command(std::string_view arg);

// Whether a command line of this program (argv[0] included) runs the
// server: the control form's "serve", or the package entry's server form.
bool is_server_command_line(const std::vector<std::string>& argv);

// The process's command line, argv[0] included; none where the system does
// not show it.
std::optional<std::vector<std::string>> command_line(Pid pid);

// The value of the last --port option of a command line ("--port N" or
// "--port=N"), as the option parser takes it; none without one or when it
// is not a number.
std::optional<int> port_option(const std::vector<std::string>& argv);

// Whether a server command line serves `port`: its port option's, or
// `default_port` without one.
bool serves_port(const std::vector<std::string>& argv, int port, int default_port);

// Whether the process is a server of this program: its executable is
// `executable` and its command line runs the server. Only such a process
// is ever signalled, so that a PID file that outlived its server never
// ends a process that has since taken over the id. Windows shows no other
// process's arguments cheaply, so there the executable alone decides.
bool is_server_process(Pid pid, const std::filesystem::path& executable);

// Every process that is_server_process accepts; none where the system does
// not show other processes' command lines.
std::vector<Pid> server_processes(const std::filesystem::path& executable);

// The server processes whose command line serves `port` (`default_port`
// when it names none), whether they answer yet or not. One whose command
// line cannot be read is left out: nothing tells its port.
std::vector<Pid> servers_for_port(const std::filesystem::path& executable, int port, int default_port);

// Asks the process (and, when it leads its own process group, that group:
// the server and anything it started) to end, or forces it to. Nothing
// happens when the process is gone. Throws std::system_error when the
// signal cannot be delivered, std::invalid_argument for a pid that is not
// positive.
void kill_process_tree(Pid pid, bool force);

// Whether kill_process_tree without force can ask a server to end: it
// cannot on Windows, where a process without a window has no such request
// (stop asks the server over HTTP there).
bool can_ask_to_end();

// Polls every 0.1 s until the process has ended or `limit` has passed;
// true when it has ended.
bool wait_for_exit(Pid pid, std::chrono::duration<double> limit);

// Starts `executable` with `args` as a background process that outlives
// this one: its own session (so it leads a new process group), working
// directory `working_dir`, standard input inherited, standard output and
// error on the null device, no other descriptor inherited, this process's
// environment. Returns its pid; throws std::system_error when it cannot be
// started.
Pid spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir);

}  // namespace tavrin::control::process_control

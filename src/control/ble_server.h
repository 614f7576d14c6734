#pragma once
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/process_control_state.h"
#include "core/util/json.h"

namespace tavrin::control::ble_server {

inline constexpr int DEFAULT_PORT = 57321;

// What the commands work with: this program's executable (the server they
// launch and the only program they signal), the state directory with its
// PID file, and where answers go.
struct ControlContext {
  std::filesystem::path executable;
  std::filesystem::path state_dir;
  std::filesystem::path pid_file;
  std::ostream& out;
};

// The commands. Each prints its answer as JSON lines on ctx.out and returns
// the exit status. start answers a server it cannot launch, or a PID file it
// cannot write, with an error line; other failures outside the commands'
// handled steps are thrown.
int cmd_start(const ControlContext& ctx, int port);
int cmd_stop(const ControlContext& ctx, int port);
int cmd_restart(const ControlContext& ctx, int port);
int cmd_status(const ControlContext& ctx, int port);
int cmd_test(const ControlContext& ctx, int port, double power, bool hrm, double wait);

// The status command's answer from what it found: the recorded pid and
// whether it runs, and the server's status answer if it gave one.
Json status_answer(std::optional<process_control::Pid> recorded, bool recorded_running,
                   const std::optional<Json>& server, int port);

// The control form: `args` (without the program name) is a command and
// the control options. Usage errors: message on standard error, status 2.
int control_main(const std::vector<std::string>& args);

// The package entry: start, stop, status and restart go to the control
// form, everything else to the server entry.
int package_main(const std::vector<std::string>& args);

}  // namespace tavrin::control::ble_server

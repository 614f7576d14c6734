#include "control/ble_server.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/server.h"
#include "control/process_control.h"
#include "control/process_control_http.h"
#include "core/util/number_text.h"

namespace tavrin::control::ble_server {
namespace pc = process_control;
using namespace std::chrono_literals;

namespace {

void print(std::ostream& out, const Json& answer) { out << dump_written(answer) << '\n' << std::flush; }

Json pid_json(std::optional<pc::Pid> pid) { return pid ? Json(*pid) : Json(nullptr); }

// Whether `pid` is a process that stop may act on: a live server of this
// program. The tool's own pid also passes, so that stop can refuse it in
// words rather than answer "not_running".
bool is_stop_target(const ControlContext& ctx, std::optional<pc::Pid> pid) {
  return pc::is_running(pid) && (*pid == pc::own_pid() || pc::is_server_process(*pid, ctx.executable));
}

// Whether the server `pid` serves `port`, as far as its command line tells;
// true when it cannot be told, so that a server that no longer answers can
// still be stopped.
bool may_serve_port(pc::Pid pid, int port) {
  if (pid == pc::own_pid()) return true;  // refused in words by stop_processes
  const auto argv = pc::command_line(pid);
  return !argv || pc::serves_port(*argv, port, DEFAULT_PORT);
}

// Records a pid that stop learnt; a PID file that cannot be written does not
// keep stop from its work.
void record_pid(const ControlContext& ctx, pc::Pid pid) {
  try {
    pc::write_pid(ctx.pid_file, pid);
  } catch (const std::system_error&) {
  }
}

// Waits until every one of `pids` has ended, `limit` for them all; the
// ones still running.
std::vector<pc::Pid> still_running_after(const std::vector<pc::Pid>& pids, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pc::Pid> running;
  for (const auto pid : pids) {
    if (!pc::wait_for_exit(pid, deadline - std::chrono::steady_clock::now())) running.push_back(pid);
  }
  return running;
}

// Asks the servers to end in order: through the system where it has a way
// (SIGTERM), else over HTTP, which reaches the one answering on the port;
// the exit route stops it as SIGTERM does.
void ask_to_end(const std::vector<pc::Pid>& pids, int port) {
  if (pc::can_ask_to_end()) {
    for (const auto pid : pids) pc::kill_process_tree(pid, false);
    return;
  }
  const auto answering = pc::pid_from_status(port);
  if (answering && std::find(pids.begin(), pids.end(), *answering) != pids.end())
    pc::post_json(port, "/api/server/exit", Json::object());
}

// The stop steps once the servers are known: all of them are asked to end,
// then the ones left are forced to. The answer names the first of them, or
// the first that outlived both attempts. A failure becomes the error answer.
int stop_processes(const ControlContext& ctx, const std::vector<pc::Pid>& pids, int port) {
  if (std::find(pids.begin(), pids.end(), pc::own_pid()) != pids.end())
    throw std::runtime_error("Refusing to stop the current control process");
  ask_to_end(pids, port);
  auto running = still_running_after(pids, 5.0s);
  for (const auto pid : running) pc::kill_process_tree(pid, true);
  running = still_running_after(running, 2.0s);
  if (!running.empty()) {
    const auto pid = running.front();
    print(ctx.out,
          Json{{"status", "error"}, {"error", "Failed to stop BLE server pid=" + std::to_string(pid)}, {"pid", pid}});
    return 1;
  }
  const auto recorded = pc::read_pid(ctx.pid_file);
  if (recorded && std::find(pids.begin(), pids.end(), *recorded) != pids.end()) pc::remove_pid_file(ctx.pid_file);
  print(ctx.out, Json{{"status", "stopped"}, {"pid", pids.front()}});
  return 0;
}

struct CommandUsage {
  std::string_view name;
  std::string_view summary;
  std::vector<std::string> options;
};

const std::array<CommandUsage, 6>& commands() {
  static const std::array<CommandUsage, 6> table{{
      {"start", "Start the server in the background and record its pid.", {"--port"}},
      {"stop", "Stop the background server: SIGTERM, then SIGKILL if it is still there after 5 s.", {"--port"}},
      {"restart", "Stop the background server, then start it.", {"--port"}},
      {"status", "Tell whether the server runs, with its status answer when it is reachable.", {"--port"}},
      {"test", "Start the server unless it runs, then attach the simulated trainer (and heart-rate monitor).",
       {"--port", "--power", "--hrm", "--wait"}},
      {"serve", "Run the server in the foreground until SIGTERM or SIGINT.", {"--port"}},
  }};
  return table;
}

// The help of the command named in `args`, else that of the whole tool.
std::string control_help(const CLI::App& cli, const std::vector<std::string>& args) {
  for (const auto& command : commands()) {
    if (std::find(args.begin(), args.end(), command.name) == args.end()) continue;
    std::string text =
        fmt::format("Usage: {} {} [OPTIONS]\n\n{}\n\nOptions:\n", cli.get_name(), command.name, command.summary);
    for (const auto& name : command.options) {
      const auto* option = cli.get_option(name);
      text += fmt::format("  {:<16} {}\n", name + (option->get_type_size() == 0 ? "" : " " + option->get_type_name()),
                          option->get_description());
    }
    return text;
  }
  return cli.help();
}

bool reachable_within(int port, double wait) {
  if (!(wait > 0)) return false;
  // A wait of "inf" is a wait without end, not an overflowing deadline.
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(wait, 1e9)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pc::fetch_status(port, 2.0)) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

}  // namespace

int cmd_start(const ControlContext& ctx, int port) {
  const auto recorded = pc::read_pid(ctx.pid_file);
  if (const auto status = pc::fetch_status(port, 2.0)) {
    print(ctx.out, Json{{"status", "already_running"}, {"pid", pid_json(pc::pid_of(*status))}, {"reachable", true}});
    return 0;
  }
  // Alive but not answering: not ours to touch, and no longer ours to record.
  if (pc::is_running(recorded)) pc::remove_pid_file(ctx.pid_file);
  std::optional<pc::Pid> pid;
  try {
    // Before the launch: a server whose pid cannot be recorded is not
    // started at all.
    pc::PidFileWriter record(ctx.pid_file);
    pid = pc::spawn_detached(ctx.executable, {"serve", "--port", std::to_string(port)}, ctx.state_dir);
    record.commit(*pid);
  } catch (const std::exception& e) {
    // A server launched all the same is still found by stop through its port.
    Json answer{{"status", "error"}, {"error", e.what()}};
    if (pid) answer["pid"] = *pid;
    print(ctx.out, answer);
    return 1;
  }
  print(ctx.out, Json{{"status", "started"}, {"pid", *pid}});
  return 0;
}

int cmd_stop(const ControlContext& ctx, int port) {
  const auto recorded = pc::read_pid(ctx.pid_file);
  const bool recorded_is_server = is_stop_target(ctx, recorded);
  std::vector<pc::Pid> servers;
  const auto add = [&servers](pc::Pid pid) {
    if (std::find(servers.begin(), servers.end(), pid) == servers.end()) servers.push_back(pid);
  };
  // The server answering on the port is the one asked for, whatever the
  // PID file says: two servers may share one state directory.
  if (const auto answering = pc::pid_from_status(port); is_stop_target(ctx, answering)) {
    add(*answering);
    // Learnt from the answer: recorded unless the file names another server.
    if (!recorded_is_server) record_pid(ctx, *answering);
  } else if (recorded_is_server && may_serve_port(*recorded, port)) {
    add(*recorded);  // a server that no longer answers
  }
  // And every server launched for the port that does not answer yet: one
  // still starting, or a second launch that would take the port once the
  // first has gone.
  for (const auto pid : pc::servers_for_port(ctx.executable, port, DEFAULT_PORT)) add(pid);
  if (servers.empty()) {
    // A PID file naming a server of another port stays.
    if (!recorded_is_server) pc::remove_pid_file(ctx.pid_file);
    print(ctx.out, Json{{"status", "not_running"}});
    return 0;
  }
  try {
    return stop_processes(ctx, servers, port);
  } catch (const std::exception& e) {
    print(ctx.out, Json{{"status", "error"}, {"error", e.what()}});
    return 1;
  }
}

int cmd_restart(const ControlContext& ctx, int port) {
  cmd_stop(ctx, port);
  std::this_thread::sleep_for(500ms);
  return cmd_start(ctx, port);
}

Json status_answer(std::optional<pc::Pid> recorded, bool recorded_running, const std::optional<Json>& server,
                   int port) {
  Json answer = Json::object();
  answer["running"] = recorded_running || server.has_value();
  answer["pid"] = recorded_running ? pid_json(recorded) : server ? pid_json(pc::pid_of(*server)) : Json(nullptr);
  if (server) {
    for (const auto& [key, value] : server->items()) answer[key] = value;
    answer["reachable"] = true;
  } else {
    answer["reachable"] = false;
    if (recorded_running) {
      answer["health_error"] =
          "Server process pid=" + std::to_string(*recorded) + " is not reachable on port " + std::to_string(port);
    }
  }
  return answer;
}

int cmd_status(const ControlContext& ctx, int port) {
  const auto recorded = pc::read_pid(ctx.pid_file);
  const bool running = pc::is_running(recorded);
  print(ctx.out, status_answer(recorded, running, pc::fetch_status(port, 2.0), port));
  return 0;
}

int cmd_test(const ControlContext& ctx, int port, double power, bool hrm, double wait) {
  if (!pc::fetch_status(port, 2.0)) cmd_start(ctx, port);
  if (!reachable_within(port, wait)) {
    print(ctx.out, Json{{"status", "error"},
                        {"error", "Server not reachable on port " + std::to_string(port) + " after " +
                                      json_number_text(wait) + "s"}});
    return 1;
  }
  const auto trainer =
      pc::post_json(port, "/api/devices/fake-trainer", Json{{"mode", "steady_state"}, {"power", power}});
  if (!trainer) {
    print(ctx.out, Json{{"status", "error"}, {"error", "Failed to create fake trainer"}});
    return 1;
  }
  Json answer{{"status", "ok"}, {"server_port", port}, {"fake_trainer", *trainer}};
  if (hrm) {
    const auto heart_rate = pc::post_json(port, "/api/devices/fake-hrm", Json{{"base_hr", 130}});
    answer["fake_hrm"] = heart_rate ? *heart_rate : Json(nullptr);
  }
  print(ctx.out, answer);
  return 0;
}

int control_main(const std::vector<std::string>& args) {
  CLI::App cli{"Tavrin BLE server control", "tavrin-ble-server"};
  std::string command;
  int port = DEFAULT_PORT;
  double power = 150.0;
  bool hrm = false;
  double wait = 30.0;
  std::vector<std::string> names;
  for (const auto& usage : commands()) names.emplace_back(usage.name);
  cli.add_option("command", command, "start, stop, restart, status, test or serve (see COMMAND --help)")
      ->required()
      ->check(CLI::IsMember(names));
  // As with most command-line tools, an option given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--port", port, "Port the server listens on")->capture_default_str();
  cli.add_option("--power", power, "Initial fake-trainer power in watts (test mode only)")->capture_default_str();
  cli.add_flag("--hrm", hrm, "Also attach a fake HRM (test mode only)");
  cli.add_option("--wait", wait, "Max seconds to wait for server to become reachable (test mode only)")
      ->capture_default_str();
  if (const auto status = app::parse_command_line(cli, args, [&] { return control_help(cli, args); })) return *status;

  try {
    const auto executable = pc::own_executable();
    const auto state_dir = pc::ensure_state_dir(executable);
    if (command == "serve") return app::server_main({"--port", std::to_string(port)});

    const ControlContext ctx{executable, state_dir, state_dir / pc::PID_FILE_NAME, std::cout};
    if (command == "start") return cmd_start(ctx, port);
    if (command == "stop") return cmd_stop(ctx, port);
    if (command == "restart") return cmd_restart(ctx, port);
    if (command == "status") return cmd_status(ctx, port);
    return cmd_test(ctx, port, power, hrm, wait);
  } catch (const std::exception& e) {
    std::cerr << "tavrin-ble-server " << command << ": " << e.what() << std::endl;
    return 1;
  }
}

int package_main(const std::vector<std::string>& args) {
  if (!args.empty() && pc::is_package_control_command(args[0])) return control_main(args);
  return app::server_main(args);
}

}  // namespace tavrin::control::ble_server

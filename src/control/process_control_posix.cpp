#include "control/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

// Process control on POSIX systems: signals, posix_spawn, and on Linux
// /proc for what a process is.
namespace tavrin::control::process_control {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// A binary that was replaced after the process started (a rebuild, an
// upgrade) shows with this suffix; it is still the same program.
std::string without_deleted_suffix(std::string path) {
  constexpr std::string_view suffix = " (deleted)";
  if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  return path;
}

}  // namespace

fs::path own_executable() {
#ifdef __linux__
  return without_deleted_suffix(fs::read_symlink("/proc/self/exe").string());
#else
  throw std::runtime_error("Cannot tell this program's executable on this system");
#endif
}

Pid own_pid() { return static_cast<Pid>(::getpid()); }

bool is_running(std::optional<Pid> pid) {
  if (!pid || *pid <= 0) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return false;
#ifdef __linux__
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state
  // follows the last ')'.
  const std::string stat = read_whole("/proc/" + std::to_string(*pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
#endif
  return true;
}

std::optional<std::vector<std::string>> command_line(Pid pid) {
#ifdef __linux__
  std::istringstream text(read_whole("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> argv;
  for (std::string arg; std::getline(text, arg, '\0');) argv.push_back(arg);
  if (argv.empty()) return std::nullopt;
  return argv;
#else
  (void)pid;
  return std::nullopt;
#endif
}

bool is_server_process(Pid pid, const fs::path& executable) {
#ifdef __linux__
  std::error_code ec;
  const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || without_deleted_suffix(image.string()) != executable.string()) return false;
  const auto argv = command_line(pid);
  return argv && is_server_command_line(*argv);
#else
  (void)pid;
  (void)executable;
  return false;  // unverifiable here, so never signalled
#endif
}

std::vector<Pid> server_processes(const fs::path& executable) {
  std::vector<Pid> found;
#ifdef __linux__
  std::error_code ec;
  // Processes come and go while /proc is read: an entry that vanished
  // reads as no server, and a listing cut short yields what it had.
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const auto pid = parse_pid(entry->path().filename().string());
    if (pid && is_server_process(*pid, executable)) found.push_back(*pid);
  }
#else
  (void)executable;  // is_server_process cannot tell here
#endif
  return found;
}

void kill_process_tree(Pid pid, bool force) {
  // kill() reads 0 and -1 as "every process of my group" and "every
  // process I may signal".
  if (pid <= 0) throw std::invalid_argument("not a process id: " + std::to_string(pid));
  const int signal = force ? SIGKILL : SIGTERM;
  const auto target = static_cast<pid_t>(pid);
  const pid_t group = ::getpgid(target);
  if (group < 0 && errno == ESRCH) return;
  // The group is the server's own only when the server leads it; any other
  // group is shared with processes that are none of our business.
  if (group == target) {
    if (::killpg(group, signal) == 0 || errno == ESRCH) return;
  }
  if (::kill(target, signal) != 0 && errno != ESRCH) throw_errno(errno, "kill " + std::to_string(pid));
}

bool can_ask_to_end() { return true; }

Pid spawn_detached(const fs::path& executable, const std::vector<std::string>& args, const fs::path& working_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  struct Release {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attributes;
    ~Release() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attributes);
    }
  } release{&actions, &attributes};

  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  // stop relies on SIGTERM: a mask or an ignored SIGTERM inherited from
  // whoever ran the tool must not reach the server.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_storage{executable.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  if (const int error = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ)) {
    throw_errno(error, "Cannot start " + executable.string());
  }
  return static_cast<Pid>(child);
}

}  // namespace tavrin::control::process_control

#include "control/process_control.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <memory>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tavrin::process_control {
namespace fs = std::filesystem;

bool is_package_control_command(std::string_view arg) {
  return arg == "start" || arg == "stop" || arg == "status" || arg == "restart";
}

bool is_server_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  if (fs::path(argv[0]).stem() == PACKAGE_ENTRY_NAME) return argv.size() == 1 || !is_package_control_command(argv[1]);
  return std::find(argv.begin() + 1, argv.end(), "serve") != argv.end();
}

std::optional<int> port_option(const std::vector<std::string>& argv) {
  constexpr std::string_view name = "--port";
  std::optional<std::string_view> value;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == name && i + 1 < argv.size()) value = argv[++i];
    else if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      value = arg.substr(name.size() + 1);
  }
  if (!value) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return port;
}

#ifdef _WIN32
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Quotes one argument so that the C runtime's command-line parsing gives
// it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line += L' ';
    line += quote_argument(arg);
  }
  return line;
}

// Runs a system command without a window and returns what it printed.
// A command that outlives `limit_seconds` is ended and reported as a
// failure, so that a hung system tool cannot hang the control tool.
std::string run_hidden(const std::vector<std::wstring>& args, DWORD limit_seconds) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 1 << 16)) throw_last_error("CreatePipe");
  UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring line = command_line(args);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    throw_last_error("CreateProcess");
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  writer.reset();  // so that reading ends when the command does

  if (WaitForSingleObject(info.hProcess, limit_seconds * 1000) == WAIT_TIMEOUT) {
    TerminateProcess(info.hProcess, 1);
    std::string name(line.begin(), line.end());
    throw std::runtime_error("Command '" + name + "' timed out after " + std::to_string(limit_seconds) + " seconds");
  }
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
  return output;
}

}  // namespace

fs::path own_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw_last_error("GetModuleFileName");
    if (size < buffer.size()) return fs::canonical(fs::path(buffer.substr(0, size)));
    buffer.resize(buffer.size() * 2);
  }
}

Pid own_pid() { return static_cast<Pid>(GetCurrentProcessId()); }

bool is_running(std::optional<Pid> pid) {
  if (!pid || *pid <= 0) return false;
  try {
    std::string output =
        run_hidden({L"tasklist", L"/FI", L"PID eq " + std::to_wstring(*pid), L"/FO", L"CSV", L"/NH"}, 5);
    const auto first = output.find_first_not_of(" \t\r\n");
    return first != std::string::npos && output.find("No tasks are running") == std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::vector<std::string>> command_line(Pid) { return std::nullopt; }

bool is_server_process(Pid pid, const fs::path& executable) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return false;
  std::error_code ec;
  return fs::equivalent(fs::path(buffer.substr(0, size)), executable, ec) && !ec;
}

void kill_process_tree(Pid pid, bool force) {
  if (pid <= 0) throw std::invalid_argument("not a process id: " + std::to_string(pid));
  std::vector<std::wstring> args{L"taskkill", L"/PID", std::to_wstring(pid), L"/T"};
  if (force) args.push_back(L"/F");
  run_hidden(args, 10);
}

Pid spawn_detached(const fs::path& executable, const std::vector<std::string>& args, const fs::path& working_dir) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) throw_last_error("CreateFile(NUL)");
  std::vector<HANDLE> inherited{null_device.get()};
  // Standard input is inherited; the server gets its own inheritable copy.
  UniqueHandle input;
  HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
  if (own_input && own_input != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      input.reset(copy);
      inherited.push_back(copy);
    }
  }

  // Only the handles listed here reach the server.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buffer(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
    throw_last_error("InitializeProcThreadAttributeList");
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> attribute_guard(
      attributes, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    throw_last_error("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input ? input.get() : nullptr;
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = attributes;

  std::vector<std::wstring> wide_args{executable.wstring()};
  for (const auto& arg : args) wide_args.push_back(fs::path(arg).wstring());
  std::wstring line = command_line(wide_args);
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, working_dir.c_str(),
                      &startup.StartupInfo, &info)) {
    throw_last_error("CreateProcess");
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<Pid>(info.dwProcessId);
}

#else  // POSIX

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

#endif

bool wait_for_exit(Pid pid, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (is_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tavrin::process_control

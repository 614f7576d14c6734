#include "control/process_control.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <memory>
#include <stdexcept>
#include <system_error>

// Process control on Windows: the system's own process calls only, so that
// no answer depends on the language a system tool prints in.
namespace tavrin::control::process_control {
namespace fs = std::filesystem;

namespace {

// Windows calls report failure as null or as INVALID_HANDLE_VALUE (CreateFileW does the latter).
// unique_ptr itself skips only null, so the other is tested here.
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
  // An empty argument needs quotes as well, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there n of them become 2n+1, the odd one
    // escaping the quote, so a\"b turns into a\\\"b. Elsewhere they are copied as they are.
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

}  // namespace

fs::path own_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw_last_error("GetModuleFileName");
    // A truncated path is reported as a size equal to the buffer's, so only a smaller one is
    // complete. Otherwise the buffer doubles, from 260 to 520 and on.
    if (size < buffer.size()) return fs::canonical(fs::path(buffer.substr(0, size)));
    buffer.resize(buffer.size() * 2);
  }
}

Pid own_pid() { return static_cast<Pid>(GetCurrentProcessId()); }

// A process that has ended but whose handle someone still holds keeps its
// id until the last handle closes: it counts as ended, as a zombie does on
// POSIX. One this user may not open exists all the same.
bool is_running(std::optional<Pid> pid) {
  if (!pid || *pid <= 0) return false;
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// No lookup is made: the answer is nullopt whatever the pid. is_server_process goes by the
// executable image instead.
std::optional<std::vector<std::string>> command_line(Pid) { return std::nullopt; }

// Compares files, not path text, so different spellings of one path match. A process that cannot
// be opened gives false, and so does an error from equivalent.
bool is_server_process(Pid pid, const fs::path& executable) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return false;
  std::error_code ec;
  return fs::equivalent(fs::path(buffer.substr(0, size)), executable, ec) && !ec;
}

// No other process shows its command line here, so no server could tell
// its port and servers_for_port would keep none: stop finds a server
// through the PID file and the status answer alone.
std::vector<Pid> server_processes(const fs::path&) { return {}; }

namespace {

// The processes that `pid` started, and theirs, children after their
// parents, from one snapshot of the system's process table.
std::vector<DWORD> descendants(DWORD pid) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) throw_last_error("CreateToolhelp32Snapshot");
  std::vector<std::pair<DWORD, DWORD>> table;  // (process, parent)
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    table.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  std::vector<DWORD> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [process, parent] : table)
      if (parent == found[i] && process != pid && process != 0) found.push_back(process);
  }
  found.erase(found.begin());
  return found;
}

void terminate(DWORD pid) {
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return;  // gone already
    throw_last_error("OpenProcess");
  }
  if (!TerminateProcess(process.get(), 1) && GetLastError() != ERROR_ACCESS_DENIED) throw_last_error("TerminateProcess");
}

}  // namespace

// Windows has no request to end a process without a window (can_ask_to_end),
// so both forms end it: the process first, so that it starts nothing more,
// then what it had started.
void kill_process_tree(Pid pid, bool) {
  if (pid <= 0) throw std::invalid_argument("not a process id: " + std::to_string(pid));
  const auto target = static_cast<DWORD>(pid);
  const auto children = descendants(target);
  terminate(target);
  for (const auto child : children) terminate(child);
}

bool can_ask_to_end() { return false; }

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
  // This first call fails by design and only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buffer(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
    throw_last_error("InitializeProcThreadAttributeList");
  // Declared after list_buffer, so the list is deleted before its memory goes.
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> attribute_guard(
      attributes, &DeleteProcThreadAttributeList);
  // The list keeps a pointer to the array in `inherited`, not a copy, so that vector must stay
  // alive and unchanged until the process is created.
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
  // Inheritance must be TRUE for the handle list to work; the list then narrows it.
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, working_dir.c_str(),
                      &startup.StartupInfo, &info)) {
    throw_last_error("CreateProcess");
  }
  // Closing these handles does not end the server; it runs on and is known by its pid from here.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<Pid>(info.dwProcessId);
}

}  // namespace tavrin::control::process_control

#include "core/util/process.h"

#include <windows.h>

#include <process.h>

#include <cstdlib>

namespace tavrin {

long process_id() { return _getpid(); }

void name_this_thread(const std::string& name) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

void exit_now(int status) { std::_Exit(status); }

}  // namespace tavrin

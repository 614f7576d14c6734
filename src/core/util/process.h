#pragma once
#include <string>

// What the program asks of its own process and threads; process_posix.cpp
// and process_windows.cpp answer it.
namespace tavrin {

long process_id();

// Names the calling thread as the system shows it (Linux keeps the first
// 15 characters).
void name_this_thread(const std::string& name);

// Ends the process with `status` at once, running no static destructors:
// the threads still running hold the objects they would destroy.
[[noreturn]] void exit_now(int status);

}  // namespace tavrin

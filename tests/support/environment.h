#pragma once

// environment_posix.cpp, environment_windows.cpp.
namespace tavrin::testing {

// Sets the process's variable `name` to `value`; nullptr clears it.
void set_environment(const char* name, const char* value);

}  // namespace tavrin::testing

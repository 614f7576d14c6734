#pragma once
#include <ctime>

// local_time_posix.cpp, local_time_windows.cpp: the thread-safe forms differ.
namespace tavrin {

// `t` in the system's time zone.
std::tm local_time(std::time_t t);

}  // namespace tavrin

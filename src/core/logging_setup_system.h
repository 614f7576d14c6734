#pragma once
#include <ctime>
#include <string_view>

// What logging asks of the system beyond btle_trace_log_path
// (logging_setup.h); logging_setup_posix.cpp and logging_setup_windows.cpp
// answer it.
namespace tavrin::logging {

// `time` in the local time zone.
std::tm local_time(std::time_t time);

// The line end of the BTLE trace log: the system's own.
std::string_view trace_log_line_end();

}  // namespace tavrin::logging

#pragma once
#include <ctime>
#include <functional>
#include <string_view>
#include <thread>

// What logging asks of the system beyond btle_trace_log_path
// (logging_setup.h); logging_setup_posix.cpp and logging_setup_windows.cpp
// answer it.
namespace tavrin::logging {

// `time` in the local time zone.
std::tm local_time(std::time_t time);

// The line end of the BTLE trace log: the system's own.
std::string_view trace_log_line_end();

// Starts the thread that writes the log's records, named "log". It starts
// before main(), so before the program blocks its stop signals for the
// thread that waits for them: it blocks every signal itself, or a stop
// signal could land there and end the process at once.
std::thread start_log_thread(std::function<void()> body);

}  // namespace tavrin::logging

#pragma once
#include <functional>

// How the system asks the server to stop: SIGTERM and SIGINT on POSIX,
// Ctrl+C, Ctrl+Break and the console's closing on Windows
// (stop_signals_posix.cpp, stop_signals_windows.cpp).
namespace tavrin::app {

// Called before any other thread starts, so that no other thread takes a
// stop request that the waiting thread should.
void block_stop_signals();

// The first request calls `stop` (which stops the backend in order and
// exits); a second one, for a rider or a service manager that will not
// wait, exits at once.
void wait_for_stop_signals(std::function<void()> stop);

}  // namespace tavrin::app

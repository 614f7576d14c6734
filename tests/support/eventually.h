#pragma once
#include <chrono>
#include <concepts>
#include <thread>

namespace tavrin::testing {

// How long a test waits for something that is due to happen. Generous, so
// that a sanitizer build on a busy machine still makes it; only a failing
// test waits this long.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{10'000};

// Checks `condition` every few milliseconds until it holds (true) or
// `limit` passes (false): for state that nothing signals to the test, such
// as a process, a file or a count inside the server.
template <std::invocable F>
bool eventually(F&& condition, std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrin::testing

#pragma once
#include <exception>
#include <stdexcept>

namespace tavrin::runtime {

// A task unwinds with this when it was cancelled. It is not a failure and
// carries no message; callers of run_ble receive it as the outcome of a task
// that was cancelled on the loop.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// run_ble's outcome when its caller stopped waiting. The message is empty.
class Timeout : public std::runtime_error {
 public:
  Timeout() : std::runtime_error("") {}
};

// True for Cancelled and for Asio's operation_aborted, which is how an
// awaited operation reports the cancellation of the task awaiting it.
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace tavrin::runtime

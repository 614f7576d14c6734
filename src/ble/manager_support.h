#pragma once
#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "util/net.h"

// Helpers shared by the manager's source files; not part of its interface.
namespace tavrin::manager_support {

// The manager's log channel, "tavrin.ble.manager".
spdlog::logger& log();

// The text of a failure as riders and logs see it: its message, or the kind
// of failure when the message is empty (a timeout, a cancellation).
std::string describe(const std::exception_ptr& error);

// Whether `error` ended an operation because the running task was asked to
// stop: a cancellation itself, or any failure an awaited operation raised
// while the task was being cancelled.
net::awaitable<bool> stopped_by_cancellation(const std::exception_ptr& error);

// A number the way the logs write durations: the shortest form that reads
// back the same, with at least one decimal ("10.0", "0.25").
std::string seconds_text(double seconds);

}  // namespace tavrin::manager_support

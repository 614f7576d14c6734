#pragma once
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace tavrin::runtime {

// Runs `body` as a task of its own for at most `limit` (scaled), and says
// whether it ended in time: false when the limit cancelled it. A failure of
// the body passes through. A cancellation of the caller reaches the task,
// and the caller returns only once the task has ended, so `body` may refer
// to the caller's objects.
net::awaitable<bool> run_within(Seconds limit, std::string name, Task::Body body);

}  // namespace tavrin::runtime

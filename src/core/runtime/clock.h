#pragma once
#include <chrono>

#include "core/util/net.h"

namespace tavrin::runtime {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Every wait of the loop (back-off pauses, scan windows, simulated emit
// intervals, set-up delays) goes through sleep_for, which stretches it by the
// time scale. It is 1.0 in the program; tests shrink it so that schedules of
// many seconds run in milliseconds without changing any code path.
void set_time_scale(double scale) noexcept;
double time_scale() noexcept;

// The scaled length of a wait of `seconds`.
Clock::duration scaled(Seconds seconds) noexcept;

// Suspends the calling task for `seconds` (scaled). Throws Cancelled when
// the task is cancelled meanwhile.
net::awaitable<void> sleep_for(Seconds seconds);

// Suspends the calling task until `deadline` on Clock (a point made with
// scaled(), so the time scale applies). Throws Cancelled like sleep_for.
net::awaitable<void> sleep_until(Clock::time_point deadline);

// Seconds since the Unix epoch, with fraction (the wall clock).
double wall_time() noexcept;

// Seconds on the monotonic clock, with fraction.
double monotonic_time() noexcept;

// Seconds on the clock the loop's waits run on: a wait of N seconds moves it
// on by N, whatever the time scale, and a change of the scale bends it
// without a jump. Ages and silences that are weighed against waits (the
// silent-link watchdog's threshold, a device's data age) are read on it.
double loop_time() noexcept;

}  // namespace tavrin::runtime

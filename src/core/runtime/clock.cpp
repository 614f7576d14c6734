/*
 * Keeps one process-wide time scale, which stretches waits and sets the pace of the loop clock.
 * That clock does not tick by itself: it is worked out on demand from an anchor, the pair of
 * readings taken at the last scale change. Changing the scale and reading the loop clock both hold
 * the anchor's mutex, so no reader pairs an old anchor with a new scale.
 */
#include "core/runtime/clock.h"

#include <atomic>
#include <mutex>

#include "core/runtime/errors.h"

namespace tavrin::runtime {
namespace {

std::atomic<double> g_time_scale{1.0};

// The loop clock runs at 1 / scale from the moment the scale last changed,
// starting where it stood then.
struct LoopClockAnchor {
  std::mutex mutex;
  double monotonic = 0.0;
  double loop = 0.0;
};

LoopClockAnchor& anchor() {
  static LoopClockAnchor instance;
  return instance;
}

double loop_time_since(const LoopClockAnchor& at, double monotonic) {
  return at.loop + (monotonic - at.monotonic) / g_time_scale.load();
}

}  // namespace

void set_time_scale(double scale) noexcept {
  auto& at = anchor();
  std::lock_guard lock(at.mutex);
  const double now = monotonic_time();
  // Must run before the new scale is stored, as the time up to now passed under the old one: at
  // 0.01, 0.05 s since the anchor adds 5 s.
  at.loop = loop_time_since(at, now);
  at.monotonic = now;
  g_time_scale.store(scale);
}

double time_scale() noexcept { return g_time_scale.load(); }

Clock::duration scaled(Seconds seconds) noexcept {
  const double s = seconds.count() * time_scale();
  // Negative and NaN lengths fail the comparison and become a zero wait.
  return std::chrono::duration_cast<Clock::duration>(Seconds(s > 0 ? s : 0.0));
}

net::awaitable<void> sleep_for(Seconds seconds) { co_await sleep_until(Clock::now() + scaled(seconds)); }

net::awaitable<void> sleep_until(Clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  // Nothing else can reach this local timer, so an error means the task was cancelled.
  if (ec) throw Cancelled();
}

double wall_time() noexcept {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_time() noexcept {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double loop_time() noexcept {
  auto& at = anchor();
  std::lock_guard lock(at.mutex);
  return loop_time_since(at, monotonic_time());
}

}  // namespace tavrin::runtime

/*
 * Estimates how far the trainer reads above the power meter and moves a correction toward that
 * bias. Samples fill two queues once the settle time has passed, and tick() averages them and
 * takes the steps. Suspending, settling anew and ending all empty both queues, so readings from
 * before and after a break are not mixed. The bias itself outlives these.
 */
#include "ride/power_match.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ride {

const char* match_state_name(MatchState state) {
  switch (state) {
    case MatchState::off: return "off";
    case MatchState::settling: return "settling";
    case MatchState::matching: return "matching";
    case MatchState::suspended: return "suspended";
  }
  return "off";
}

const char* suspend_reason_text(SuspendReason reason) {
  switch (reason) {
    case SuspendReason::meter_silent: return "the power meter went silent";
    case SuspendReason::meter_left: return "the power meter left";
  }
  return "";
}

void PowerMatch::begin(std::optional<double> learned_bias_w, double now) {
  if (learned_bias_w) bias_ = learned_bias_w;
  bias_settled_ = false;
  commanded_w_.reset();
  suspended_by_.reset();
  state_ = MatchState::settling;
  settle_from(now);
  // Without a meter heard lately there is nothing to match yet: the
  // correction comes step by step once it is.
  if (!meter_heard_ || now - *meter_heard_ >= METER_SILENT_S) {
    suspend(SuspendReason::meter_silent);
    return;
  }
  // Not yet limited, since no commanded power is known; the first tick clamps it.
  correction_ = bias_.value_or(0);
}

void PowerMatch::end() {
  state_ = MatchState::off;
  suspended_by_.reset();
  correction_ = 0;
  forget_readings();
}

void PowerMatch::forget_readings() {
  meter_.clear();
  trainer_.clear();
}

void PowerMatch::settle_from(double now) {
  settled_at_ = now + settings_.settle_s;
  forget_readings();
}

void PowerMatch::suspend(SuspendReason reason) {
  state_ = MatchState::suspended;
  suspended_by_ = reason;
  correction_ = 0;
  bias_settled_ = false;
  forget_readings();
}

void PowerMatch::meter_sample(double watts, double now) {
  // Noted even while off, so that begin() can tell whether a meter is present.
  meter_heard_ = now;
  if (state_ == MatchState::suspended) {
    suspended_by_.reset();
    state_ = MatchState::settling;
    // The settle time starts over here, so with a positive settle_s the sample that ends a
    // suspension is not itself averaged.
    settle_from(now);
  }
  if (state_ != MatchState::off && now >= settled_at_) meter_.push_back({now, watts});
}

void PowerMatch::trainer_sample(double watts, double now) {
  if (state_ != MatchState::off && state_ != MatchState::suspended && now >= settled_at_)
    trainer_.push_back({now, watts});
}

void PowerMatch::meter_left(double) {
  meter_heard_.reset();
  if (state_ != MatchState::off && state_ != MatchState::suspended) suspend(SuspendReason::meter_left);
}

// At 15 % a command of 200 W allows 30 W either way.
double PowerMatch::limit_w() const { return settings_.limit_pct / 100.0 * std::abs(commanded_w_.value_or(0)); }

void PowerMatch::drop_old(std::deque<Reading>& readings, double now) const {
  while (!readings.empty() && readings.front().at < now - settings_.window_s) readings.pop_front();
}

std::optional<double> PowerMatch::estimate(double now) {
  drop_old(meter_, now);
  drop_old(trainer_, now);
  if (meter_.empty() || trainer_.empty()) return std::nullopt;
  // Counted from the later of the two first readings, so that both devices cover the span.
  const double covered = now - std::max(meter_.front().at, trainer_.front().at);
  if (covered < std::min(settings_.window_s, MIN_ESTIMATE_S)) return std::nullopt;
  const auto mean = [](const std::deque<Reading>& readings) {
    double sum = 0;
    for (const auto& r : readings) sum += r.watts;
    return sum / static_cast<double>(readings.size());
  };
  bias_settled_ = now - settled_at_ >= settings_.window_s;
  // A trainer mean of 210 W against a meter mean of 200 W gives a bias of 10 W.
  return mean(trainer_) - mean(meter_);
}

void PowerMatch::tick(int commanded_w, double now) {
  if (state_ == MatchState::off) return;
  if (commanded_w_ != commanded_w) {
    // A first value after begin is no change: the settle runs already.
    if (commanded_w_ && state_ != MatchState::suspended) {
      state_ = MatchState::settling;
      bias_settled_ = false;
      settle_from(now);
    }
    commanded_w_ = commanded_w;
    // The limit follows the command: a correction of 30 W at 200 W is cut to 15 W when the command
    // falls to 100 W.
    correction_ = std::clamp(correction_, -limit_w(), limit_w());
  }
  if (state_ == MatchState::suspended) return;
  if (!meter_heard_ || now - *meter_heard_ >= METER_SILENT_S) {
    suspend(SuspendReason::meter_silent);
    return;
  }
  if (state_ == MatchState::settling) {
    if (now < settled_at_) return;
    state_ = MatchState::matching;
    // Backdated by one interval, so that the first step can be taken in this same tick.
    last_step_ = now - MATCH_STEP_S;
  }
  // Without a new estimate the earlier or learned bias stays in use.
  if (const auto measured = estimate(now)) bias_ = measured;
  if (!bias_ || now - last_step_ < MATCH_STEP_S) return;
  const double aim = std::clamp(*bias_, -limit_w(), limit_w());
  // With a bias of 25 W and steps of 10 W the correction goes 10, 20, 25.
  const double step = std::clamp(aim - correction_, -settings_.step_w, settings_.step_w);
  // Returning before last_step_ is set lets the next change of bias act without a wait.
  if (step == 0) return;
  correction_ += step;
  last_step_ = now;
}

}  // namespace tavrin::ride

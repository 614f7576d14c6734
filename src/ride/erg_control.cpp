/*
 * Works out the ERG power from a target, a ramp and the rider's cadence. The target and the guard
 * write the same ramp, which commanded() rounds to whole watts, so the latest writer decides the
 * power. Cadence samples start and cancel holds or begin a resume, while tick() turns an expired
 * hold into a release and ends a finished resume.
 */
#include "ride/erg_control.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ride {

const char* guard_state_name(GuardState state) {
  switch (state) {
    case GuardState::off: return "off";
    case GuardState::holding: return "holding";
    case GuardState::released: return "released";
    case GuardState::resuming: return "resuming";
  }
  return "off";
}

void ErgControl::configure(const RideSettings& settings, std::optional<double> trainer_min_w) {
  settings_ = settings;
  trainer_min_w_ = trainer_min_w;
  // A guard switched off lets go at once.
  if (settings_.erg_min_cadence_rpm <= 0 && guard_ != GuardState::off) {
    // The ramp still rests at the floor here, so the target has to be put back before the guard
    // state is lost.
    if (guard_ == GuardState::released && requested_) ramp_ = Ramp::step(*requested_);
    guard_ = GuardState::off;
  }
  if (guard_ == GuardState::released && requested_) ramp_ = Ramp::step(floor_w());
}

double ErgControl::floor_w() const {
  const double floor = std::max(settings_.erg_guard_floor_w, trainer_min_w_.value_or(0.0));
  // A floor of 50 W with a target of 40 W gives 40 W.
  return std::min(floor, static_cast<double>(requested_.value_or(0)));
}

void ErgControl::set_target(int watts, double ramp_s, double now) {
  const bool first = !requested_;
  const double from = ramp_.at(now);
  requested_ = watts;
  if (guard_ == GuardState::released) {
    ramp_ = Ramp::step(floor_w());
    return;
  }
  ramp_ = first ? Ramp::step(watts) : Ramp{from, static_cast<double>(watts), now, ramp_s};
}

void ErgControl::clear() {
  requested_.reset();
  ramp_ = Ramp{};
  guard_ = GuardState::off;
}

void ErgControl::release() {
  guard_ = GuardState::released;
  ramp_ = Ramp::step(floor_w());
}

void ErgControl::observe_cadence(std::optional<double> rpm, double now) {
  if (!requested_ || settings_.erg_min_cadence_rpm <= 0) return;
  const double threshold = settings_.erg_min_cadence_rpm;
  const bool low = rpm && *rpm < threshold;
  switch (guard_) {
    case GuardState::off:
    case GuardState::resuming:
      if (low) {
        // A hold leaves the ramp running, so a hold that cut into a resume must return to
        // resuming, not off.
        hold_from_resume_ = guard_ == GuardState::resuming;
        guard_ = GuardState::holding;
        low_since_ = now;
      }
      break;
    case GuardState::holding:
      if (!low) guard_ = hold_from_resume_ ? GuardState::resuming : GuardState::off;
      break;
    case GuardState::released:
      // Leaving a release takes more than ending a hold: with a threshold of 60 rpm a hold ends at
      // 60, a release only above 70. Missing cadence also starts the resume.
      if (!rpm || *rpm > threshold + GUARD_RECOVERY_RPM) {
        guard_ = GuardState::resuming;
        ramp_ = Ramp{ramp_.at(now), static_cast<double>(*requested_), now, settings_.erg_resume_ramp_s};
      }
      break;
  }
  tick(now);
}

void ErgControl::tick(double now) {
  if (guard_ == GuardState::holding && now - low_since_ >= settings_.erg_guard_hold_s) release();
  if (guard_ == GuardState::resuming && ramp_.done(now)) guard_ = GuardState::off;
}

void ErgControl::reconnected(double now) {
  if (!requested_) return;
  // A hold has not touched the ramp, so it needs no reset.
  if (guard_ == GuardState::released || guard_ == GuardState::resuming) ramp_ = Ramp::step(*requested_);
  guard_ = GuardState::off;
  tick(now);
}

std::optional<int> ErgControl::commanded(double now) const {
  if (!requested_) return std::nullopt;
  return static_cast<int>(std::lround(ramp_.at(now)));
}

bool ErgControl::moving(double now) const {
  return requested_ && (!ramp_.done(now) || guard_ == GuardState::holding || guard_ == GuardState::resuming);
}

}  // namespace tavrin::ride

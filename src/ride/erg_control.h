#pragma once
#include <optional>

#include "ride/ramp.h"
#include "ride/ride_settings.h"

namespace tavrin::ride {

// The low-cadence guard. Off: the trainer follows the rider's target.
// Holding: cadence has fallen below the threshold and the hold time runs.
// Released: the power is down at the floor. Resuming: cadence is back and
// the power ramps up to the target again.
enum class GuardState { off, holding, released, resuming };
const char* guard_state_name(GuardState state);

// Above the threshold by this much, cadence counts as back.
inline constexpr double GUARD_RECOVERY_RPM = 10;

// The ERG side of one trainer: the rider's target, the ramp the commanded
// power follows to it, and the guard. Pure: every step is given the time on
// the ride's clock, and the caller sends commanded() whenever it changes.
class ErgControl {
 public:
  // `trainer_min_w` is the lowest power the trainer takes, when it tells.
  void configure(const RideSettings& settings, std::optional<double> trainer_min_w);

  // A new target, reached over `ramp_s` from where the commanded power is
  // now (at once for the first target). While the guard holds the power
  // down, the target is kept for the resume.
  void set_target(int watts, double ramp_s, double now);
  // Forgets the target: the trainer has left ERG.
  void clear();

  // A cadence sample, or nothing when no source has a recent one: no
  // cadence is never a low one.
  void observe_cadence(std::optional<double> rpm, double now);
  // Moves the guard on with time (the hold running out, the resume ending).
  void tick(double now);
  // The link came back: no cadence is known yet, so the guard lets go and
  // the target stands again; a ramp of the rider's own goes on.
  void reconnected(double now);

  std::optional<int> requested() const noexcept { return requested_; }
  // Whole watts; nothing without a target. The guard's floor and its
  // resume never go above the target.
  std::optional<int> commanded(double now) const;
  GuardState guard() const noexcept { return guard_; }
  // Whether time alone changes anything: a ramp under way or a hold running.
  bool moving(double now) const;
  bool ramping(double now) const { return requested_ && !ramp_.done(now); }
  const Ramp& ramp() const noexcept { return ramp_; }

 private:
  double floor_w() const;
  void release();

  RideSettings settings_;
  std::optional<double> trainer_min_w_;
  std::optional<int> requested_;
  Ramp ramp_;
  GuardState guard_ = GuardState::off;
  double low_since_ = 0;
  bool hold_from_resume_ = false;  // the hold began during a resume
};

}  // namespace tavrin::ride

#pragma once
#include <deque>
#include <optional>

namespace tavrin::ride {

// Power match: with a power meter on the bike, the trainer's ERG power is
// corrected until the meter reads the target.
//
// Off: no meter to match, or the trainer is not in ERG; no correction.
// Settling: the commanded power has just changed (a new target, a ramp, the
// low-cadence guard) and the readings do not show it yet; the correction is
// held where it is. Matching: the correction moves toward the measured bias.
// Suspended: the meter has gone silent or left; the trainer rides plain ERG
// (no correction) until the meter is heard again.
enum class MatchState { off, settling, matching, suspended };
const char* match_state_name(MatchState state);

// Why matching was suspended.
enum class SuspendReason { meter_silent, meter_left };
const char* suspend_reason_text(SuspendReason reason);

struct PowerMatchSettings {
  double window_s = 10;   // the bias is the mean difference over this long
  double step_w = 10;     // the correction moves at most this much per step
  double limit_pct = 15;  // and stays within this share of the commanded power
  double settle_s = 3;    // held this long after the commanded power changed
};

// A meter heard last this long ago has gone silent.
inline constexpr double METER_SILENT_S = 3.0;
// The correction takes one step at most this often.
inline constexpr double MATCH_STEP_S = 1.0;
// Readings must cover this long (or the window, if shorter) before they
// give a bias.
inline constexpr double MIN_ESTIMATE_S = 2.0;

// Pure: every input carries the time on the ride's clock (seconds).
//
// The bias is what the trainer reads above the meter, the mean of each
// over the window since the commanded power last settled. Added to the
// commanded power, it makes the meter read what the trainer was asked
// for. The correction approaches it a bounded step at a time, and never
// jumps while the meter is there: matching stops only when the meter goes
// (the correction then drops to 0 at once, since it is no longer measured),
// and comes back step by step after the meter has been heard for a whole
// settle time, so a meter that drops out now and then cannot make the
// trainer's power switch back and forth.
class PowerMatch {
 public:
  void configure(const PowerMatchSettings& settings) { settings_ = settings; }
  const PowerMatchSettings& settings() const noexcept { return settings_; }

  // Matching starts from `learned_bias_w` (what a ride before learned for
  // this trainer and meter), taken as the correction at once.
  void begin(std::optional<double> learned_bias_w, double now);
  // Back to off; the bias measured so far is kept for the next begin.
  void end();

  void meter_sample(double watts, double now);
  void trainer_sample(double watts, double now);
  void meter_left(double now);

  // Moves the state on with time; `commanded_w` is what the ride asks the
  // trainer for before the correction. A change of it settles anew.
  void tick(int commanded_w, double now);

  MatchState state() const noexcept { return state_; }
  std::optional<SuspendReason> suspended_by() const noexcept { return suspended_by_; }
  double correction_w() const noexcept { return state_ == MatchState::off ? 0 : correction_; }
  // The best bias known: measured, else learned; none before either.
  std::optional<double> bias_w() const noexcept { return bias_; }
  // A bias measured over a whole window of settled readings, worth keeping
  // for the next ride.
  bool bias_settled() const noexcept { return bias_settled_; }
  // Whether time alone moves anything: a step to take, a settle running,
  // a silence to notice.
  bool active() const noexcept { return state_ != MatchState::off; }

 private:
  struct Reading {
    double at;
    double watts;
  };
  void forget_readings();
  void suspend(SuspendReason reason);
  void settle_from(double now);
  void drop_old(std::deque<Reading>& readings, double now) const;
  // The bias over the window, once readings cover enough of it.
  std::optional<double> estimate(double now);
  double limit_w() const;

  PowerMatchSettings settings_;
  MatchState state_ = MatchState::off;
  std::optional<SuspendReason> suspended_by_;
  std::optional<double> bias_;
  bool bias_settled_ = false;
  double correction_ = 0;
  std::optional<int> commanded_w_;
  double settled_at_ = 0;  // readings count from here
  double last_step_ = 0;
  std::optional<double> meter_heard_;
  std::deque<Reading> meter_;
  std::deque<Reading> trainer_;
};

}  // namespace tavrin::ride

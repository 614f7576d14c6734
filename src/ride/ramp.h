#pragma once

namespace tavrin::ride {

// A straight line from one value to another over a stretch of time on the
// ride's clock (seconds, runtime::loop_time). It holds its end value from
// the end on; a ramp of no length is a step.
struct Ramp {
  double from = 0;
  double to = 0;
  double start_s = 0;
  double duration_s = 0;

  static Ramp step(double value) { return Ramp{value, value, 0, 0}; }
  double at(double now) const;
  bool done(double now) const { return duration_s <= 0 || now >= start_s + duration_s; }
};

}  // namespace tavrin::ride

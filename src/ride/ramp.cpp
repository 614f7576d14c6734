/*
 * Interpolates linearly between clamped ends.
 */
#include "ride/ramp.h"

namespace tavrin::ride {

double Ramp::at(double now) const {
  // Tested first, so a zero duration never reaches the division.
  if (done(now)) return to;
  if (now <= start_s) return from;
  return from + (to - from) * (now - start_s) / duration_s;
}

}  // namespace tavrin::ride

/*
 * Turns the correction enums into static strings, which callers must not free.
 */
#include "core/types/quality.h"

namespace tavrin {

const char* fix_name(Fix fix) {
  switch (fix) {
    case Fix::spike: return "spike";
    case Fix::held: return "held";
    case Fix::zeroed: return "zeroed";
    case Fix::stale: return "stale";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

const char* signal_name(Signal signal) {
  switch (signal) {
    case Signal::power: return "power";
    case Signal::cadence: return "cadence";
    case Signal::speed: return "speed";
  }
  return "unknown";
}

}  // namespace tavrin

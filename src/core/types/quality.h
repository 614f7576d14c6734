#pragma once
#include <cstdint>
#include <vector>

namespace tavrin {

// What cleaning did to one measured value.
enum class Fix : std::uint8_t {
  spike,   // out of range: the previous value stands in
  held,    // a zero among non-zero values: the previous value stands in
  zeroed,  // power without pedalling: brought to 0
  stale,   // a repeated crank or wheel event: not a new 0, the previous value stands in
};
inline constexpr int FIX_KINDS = 4;

// The values that cleaning looks at.
enum class Signal : std::uint8_t { power, cadence, speed };

struct Correction {
  Fix fix;
  Signal signal;
  double raw;  // what the device sent, as decoded

  bool operator==(const Correction&) const = default;
};

// Every correction made to a record; empty when the record is as sent.
// With the record's values it gives back what the device sent.
struct Quality {
  std::vector<Correction> corrections;

  bool empty() const { return corrections.empty(); }
  bool operator==(const Quality&) const = default;
};

const char* fix_name(Fix fix);
const char* signal_name(Signal signal);

}  // namespace tavrin

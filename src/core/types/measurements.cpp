/*
 * Reads the wall clock, so later stamps can be smaller after it is set back.
 */
#include "core/types/measurements.h"

#include <chrono>

namespace tavrin {

std::int64_t create_timestamp() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrin

/*
 * Converts through localtime_s, which fills the caller's own buffer, not a shared one.
 */
#include "core/util/local_time.h"

namespace tavrin {

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace tavrin

/*
 * Words the timeout error, with the limit rounded to one decimal.
 */
#include "api/loop_call.h"

#include <fmt/format.h>

namespace tavrin::api {

TimedOut::TimedOut(const char* operation, double limit_s)
    : std::runtime_error(fmt::format("{} timed out after {:.1f} s", operation, limit_s)) {}

}  // namespace tavrin::api

/*
 * Refuses numbers that a protocol field cannot carry. Each check returns its value unchanged, so
 * it can sit inside an encoding expression, and otherwise throws std::out_of_range with the limits
 * and the value, each followed by the unit if there is one.
 */
#include "ble/codec/bytes.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tavrin::ble::codec {

std::int64_t require_range(std::int64_t value, std::int64_t lo, std::int64_t hi, std::string_view what,
                           std::string_view unit) {
  if (value < lo || value > hi) {
    const std::string suffix = unit.empty() ? "" : fmt::format(" {}", unit);
    throw std::out_of_range(fmt::format("{} takes {}{} to {}{}, not {}{}", what, lo, suffix, hi, suffix, value, suffix));
  }
  return value;
}

double require_between(double value, double lo, double hi, std::string_view what, std::string_view unit) {
  // Written as a negated "inside" test because comparisons with NaN are false: NaN fails it and is
  // refused, while `value < lo || value > hi` would let NaN through.
  if (!(value >= lo && value <= hi)) {
    const std::string suffix = unit.empty() ? "" : fmt::format(" {}", unit);
    throw std::out_of_range(
        fmt::format("{} takes {:g}{} to {:g}{}, not {:g}{}", what, lo, suffix, hi, suffix, value, suffix));
  }
  return value;
}

}  // namespace tavrin::ble::codec

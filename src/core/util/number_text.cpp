/*
 * Formats doubles as text in two styles, one through fmt and one through the JSON writer.
 */
#include "core/util/number_text.h"

#include <cmath>

#include <fmt/format.h>

#include "core/util/json.h"

namespace tavrin {

std::string seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // 10 formats as "10" and gains ".0"; the 'n' leaves "nan" and "inf" unchanged.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string json_number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return Json(value).dump();
}

}  // namespace tavrin

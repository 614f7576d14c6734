/*
 * Appends metrics to one growing text, in the order of the calls. The caller has to write a family
 * before its samples, since nothing here sorts or checks them. A histogram is broken down into
 * plain samples, and all samples share one writer for name and labels.
 */
#include "api/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace tavrin::api {

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes backslash and line feed only.
  std::string escaped;
  for (const char c : help) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escaped, name, type);
}

void PrometheusText::series(std::string_view name, const Labels& labels) {
  text_ += name;
  if (labels.empty()) return;
  text_ += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) text_ += ',';
    text_ += fmt::format("{}=\"{}\"", labels[i].first, escape_label_value(labels[i].second));
  }
  text_ += '}';
}

void PrometheusText::sample(std::string_view name, const Labels& labels, double value) {
  series(name, labels);
  // fmt would write these as nan and inf; the format spells them NaN, +Inf and -Inf.
  if (std::isnan(value)) text_ += " NaN\n";
  else if (std::isinf(value)) text_ += value > 0 ? " +Inf\n" : " -Inf\n";
  else text_ += fmt::format(" {}\n", value);
}

void PrometheusText::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  series(name, labels);
  text_ += fmt::format(" {}\n", value);
}

void PrometheusText::histogram(std::string_view name, const Labels& labels, const metrics::Histogram::Reading& reading) {
  const std::string bucket = std::string(name) + "_bucket";
  Labels with_bound = labels;
  with_bound.emplace_back("le", "");
  for (std::size_t i = 0; i < metrics::Histogram::BOUNDS_S.size(); ++i) {
    const std::string bound = fmt::format("{}", metrics::Histogram::BOUNDS_S[i]);
    // The label only views `bound`, which ends with this pass. The next pass, or the +Inf line
    // after the loop, replaces it before it is read again.
    with_bound.back().second = bound;
    sample(bucket, with_bound, reading.cumulative[i]);
  }
  // The bucket without an upper limit holds every observation, so its value is the count itself.
  with_bound.back().second = "+Inf";
  sample(bucket, with_bound, reading.count);
  sample(std::string(name) + "_sum", labels, reading.sum_s);
  sample(std::string(name) + "_count", labels, reading.count);
}

}  // namespace tavrin::api

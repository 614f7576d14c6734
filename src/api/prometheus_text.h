#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics.h"

namespace tavrin::api {

// The Prometheus text exposition format (version 0.0.4), written family by
// family: a family's HELP and TYPE lines, then its samples.
class PrometheusText {
 public:
  static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // `type` is "counter", "gauge" or "histogram"; a counter's samples are
  // named `name` + "_total".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  // The _bucket, _sum and _count samples of one histogram.
  void histogram(std::string_view name, const Labels& labels, const metrics::Histogram::Reading& reading);

  const std::string& text() const { return text_; }

 private:
  void series(std::string_view name, const Labels& labels);

  std::string text_;
};

// A label value as the format writes it inside its quotes: backslash,
// double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tavrin::api

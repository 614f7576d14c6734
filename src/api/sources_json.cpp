/*
 * Turns the sources' states and ride samples into JSON objects keyed by metric name. Both builders
 * go through ride::METRICS and index their arrays by the enum's value, so a metric without a
 * device or value still appears, with null.
 */
#include "api/sources_json.h"

#include <cmath>

namespace tavrin::api {

namespace {

Json optional_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

Json metric_value(ride::Metric metric, double value) {
  // Power and heart rate are sent as integers, rounded to nearest: 249.6 becomes 250. Other
  // metrics keep their fraction.
  const bool whole = metric == ride::Metric::power || metric == ride::Metric::heart_rate;
  return whole ? Json(std::llround(value)) : Json(value);
}

}  // namespace

Json sources_answer(const ride::SourceStates& states) {
  Json answer = Json::object();
  for (const auto metric : ride::METRICS) {
    const auto& state = states[static_cast<std::size_t>(metric)];
    answer[std::string(ride::metric_name(metric))] =
        Json{{"choice", state.choice ? *state.choice : ride::AUTOMATIC}, {"device_id", optional_id(state.device_id)}};
  }
  return answer;
}

Json ride_sample_json(const ride::RideSample& sample) {
  Json payload{{"ts", sample.ts}};
  for (const auto metric : ride::METRICS) {
    const auto& value = sample.values[static_cast<std::size_t>(metric)];
    payload[std::string(ride::metric_name(metric))] =
        value ? Json{{"value", metric_value(metric, value->value)}, {"source", value->device_id}} : Json(nullptr);
  }
  return payload;
}

}  // namespace tavrin::api

/*
 * Checks the JSON made from ride samples and source states, where each metric has a fixed index
 * and a missing value becomes null or "auto".
 */
#include "api/sources_json.h"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

// Index 2 is left unset, so speed is null. Power and heart rate are rounded, 202.6 to 203 and
// 139.5 to 140, while cadence keeps its 88.5.
TEST(SourcesJson, EveryMetricWithItsSourceOrNull) {
  ride::RideSample sample;
  sample.ts = 1767225600000;
  sample.values[0] = ride::SourcedValue{202.6, "meter"};
  sample.values[1] = ride::SourcedValue{88.5, "trainer"};
  sample.values[3] = ride::SourcedValue{139.5, "strap"};
  const auto payload = ride_sample_json(sample);
  EXPECT_EQ(payload, (Json{{"ts", 1767225600000},
                           {"power", {{"value", 203}, {"source", "meter"}}},
                           {"cadence", {{"value", 88.5}, {"source", "trainer"}}},
                           {"speed", nullptr},
                           {"heart_rate", {{"value", 140}, {"source", "strap"}}}}));
  // Watts and beats are counted, not measured in fractions.
  EXPECT_TRUE(payload["power"]["value"].is_number_integer());
  // Json compares 140 and 140.0 as equal, so only this check tells an integer from a float.
  EXPECT_TRUE(payload["heart_rate"]["value"].is_number_integer());
}

TEST(SourcesJson, TheChoiceAndTheDeviceUsedNow) {
  ride::SourceStates states;
  states[0] = {std::string("trainer"), std::string("meter")};
  // No choice but a device in use: the answer says "auto" and still names the trainer.
  states[2] = {std::nullopt, std::string("trainer")};
  EXPECT_EQ(sources_answer(states), (Json{{"power", {{"choice", "trainer"}, {"device_id", "meter"}}},
                                          {"cadence", {{"choice", "auto"}, {"device_id", nullptr}}},
                                          {"speed", {{"choice", "auto"}, {"device_id", "trainer"}}},
                                          {"heart_rate", {{"choice", "auto"}, {"device_id", nullptr}}}}));
}

}  // namespace
}  // namespace tavrin::api

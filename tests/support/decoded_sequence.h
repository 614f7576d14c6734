#pragma once
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

namespace tavrin::testing {

// A named run of values from one sensor, for a table of cases. A Step has
// the value as `hex`, the record's `speed` and, for records that carry one,
// its `cadence`.
template <typename Step>
struct DecodedSequence {
  const char* name;
  std::vector<Step> steps;
};

// Feeds the values to one new Decoder in order and checks each record.
template <typename Decoder, typename Step>
void expect_decoded_sequence(const std::vector<Step>& steps) {
  Decoder decoder;
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "value " << index++ << ": " << step.hex);
    const auto record = decoder.decode(hex_bytes(step.hex), 5);
    ASSERT_EQ(record.speed.has_value(), step.speed.has_value());
    if (step.speed) {
      EXPECT_NEAR(*record.speed, *step.speed, 1e-9);
    }
    if constexpr (requires { step.cadence; }) {
      EXPECT_EQ(record.cadence, step.cadence);
    }
  }
}

}  // namespace tavrin::testing

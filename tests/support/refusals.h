#pragma once
#include <functional>
#include <span>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace tavrin::testing {

// A call that an encoder must refuse, and the std::out_of_range message it
// must give.
using Refusal = std::pair<std::function<void()>, const char*>;

inline void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& [encode, message] : cases) {
    try {
      encode();
      ADD_FAILURE() << "expected a refusal: " << message;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace tavrin::testing

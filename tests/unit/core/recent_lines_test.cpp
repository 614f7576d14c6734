// The ring of recent log lines: bounded, oldest first, in the log's format.
#include "core/recent_lines.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace tavrin::testing {
namespace {

TEST(RecentLinesTest, KeepsTheLastLinesInTheirFormatWithoutLineEnds) {
  auto ring = std::make_shared<logging::RecentLines>(3);
  spdlog::logger log("ring", ring);
  // The logger hands its pattern on to its sinks, which is how the ring comes to have a format of
  // its own.
  log.set_pattern("[%l] %n: %v");
  for (int i = 1; i <= 5; ++i) log.warn("line {}", i);
  EXPECT_EQ(ring->lines(), (std::vector<std::string>{"[warning] ring: line 3", "[warning] ring: line 4",
                                                      "[warning] ring: line 5"}));
}

TEST(RecentLinesTest, HoldsFiveHundredLinesByDefault) {
  auto ring = std::make_shared<logging::RecentLines>();
  spdlog::logger log("ring", ring);
  log.set_pattern("%v");
  // Of 0 to 699 the first 200 fall out, so the oldest line left is 700 - 500 = 200.
  for (int i = 0; i < 700; ++i) log.error("{}", i);
  const auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "200");
  EXPECT_EQ(lines.back(), "699");
}

}  // namespace
}  // namespace tavrin::testing

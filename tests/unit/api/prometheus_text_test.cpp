// The exposition format as a scraper parses it: names, labels escaped, the
// histogram's cumulative buckets.
#include "api/prometheus_text.h"

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

// A label value sits between double quotes on a single line, so a quote, a backslash and a newline
// each need a backslash escape. Other characters, such as those in `<device_id>`, pass through
// unchanged.
TEST(PrometheusTextTest, EscapesWhatWouldEndALabelValue) {
  struct Case {
    const char* raw;
    const char* written;
  };
  for (const auto& c : {Case{"AA:BB", "AA:BB"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                        Case{"a\nb", "a\\nb"}, Case{"<device_id>", "<device_id>"}})
    EXPECT_EQ(api::escape_label_value(c.raw), c.written) << c.raw;
}

TEST(PrometheusTextTest, WritesAFamilyThenItsSamples) {
  api::PrometheusText out;
  // The newline in the help text has to come out as a backslash and an n, or the HELP line would
  // break in two.
  out.family("x_events", "counter", "Events\nseen");
  out.sample("x_events_total", {{"device", "a\"1"}, {"kind", "k"}}, std::uint64_t{3});
  out.sample("x_ratio", {}, 0.25);
  EXPECT_EQ(out.text(),
            "# HELP x_events Events\\nseen\n# TYPE x_events counter\n"
            "x_events_total{device=\"a\\\"1\",kind=\"k\"} 3\nx_ratio 0.25\n");
}

TEST(PrometheusTextTest, AHistogramEndsWithItsInfiniteBucketSumAndCount) {
  metrics::Histogram histogram;
  // 0.02 lies between the bounds 0.01 and 0.025, so it counts from `le="0.025"` upwards. 20 is
  // past the bound of 10 and shows only in `+Inf`, which makes 2.
  histogram.observe(0.02);
  histogram.observe(20);
  api::PrometheusText out;
  out.histogram("x_seconds", {{"trainer", "t"}}, histogram.read());
  const auto& text = out.text();
  EXPECT_NE(text.find("x_seconds_bucket{trainer=\"t\",le=\"0.01\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{trainer=\"t\",le=\"0.025\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{trainer=\"t\",le=\"10\"} 1\n"), std::string::npos) << text;
  // One search string spans three lines, so sum and count must follow the infinite bucket
  // directly.
  EXPECT_NE(text.find("x_seconds_bucket{trainer=\"t\",le=\"+Inf\"} 2\nx_seconds_sum{trainer=\"t\"} 20.02\n"
                      "x_seconds_count{trainer=\"t\"} 2\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tavrin::testing

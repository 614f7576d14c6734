// The counters' own rules: histogram buckets as Prometheus reads them, and
// decode errors counted only on the notification being handled.
#include "core/metrics.h"

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

using metrics::Histogram;

TEST(MetricsTest, AHistogramCountsEachObservationAtOrBelowEveryBound) {
  Histogram histogram;
  // On a bound, just above one, above them all, and a negative time (a
  // clock that stepped) taken as none.
  for (const double s : {0.005, 0.0051, 0.3, 60.0, -1.0}) histogram.observe(s);
  const auto reading = histogram.read();
  const auto at = [&](double bound) {
    for (std::size_t i = 0; i < Histogram::BOUNDS_S.size(); ++i)
      if (Histogram::BOUNDS_S[i] == bound) return reading.cumulative[i];
    ADD_FAILURE() << "no bound " << bound;
    return std::uint64_t{0};
  };
  EXPECT_EQ(at(0.005), 2u);  // 0.005 and the negative one
  EXPECT_EQ(at(0.01), 3u);
  EXPECT_EQ(at(0.25), 3u);
  EXPECT_EQ(at(0.5), 4u);
  EXPECT_EQ(at(10), 4u);
  EXPECT_EQ(reading.count, 5u);
  EXPECT_NEAR(reading.sum_s, 0.005 + 0.0051 + 0.3 + 60.0, 1e-5);
}

TEST(MetricsTest, ADecodeErrorCountsOnTheNotificationBeingHandledOnly) {
  metrics::DeviceCounters device;
  metrics::count_decode_error();  // no notification: nowhere to count it
  {
    const metrics::NotificationScope scope(device);
    metrics::count_decode_error();
  }
  metrics::count_decode_error();
  EXPECT_EQ(device.notifications.value(), 1u);
  EXPECT_EQ(device.decode_errors.value(), 1u);
}

TEST(MetricsTest, RequestsAreCountedByMethodRouteAndStatus) {
  metrics::Registry registry;
  registry.count_request("GET", "/api/<id>", 200);
  registry.count_request("GET", "/api/<id>", 200);
  registry.count_request("GET", "/api/<id>", 404);
  registry.count_request("POST", "/api/<id>", 200);
  const auto counted = registry.requests();
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0].first, (metrics::RequestKey{"GET", "/api/<id>", 200}));
  EXPECT_EQ(counted[0].second, 2u);
  EXPECT_EQ(counted[1].second, 1u);
  EXPECT_EQ(counted[2].first.method, "POST");
}

}  // namespace
}  // namespace tavrin::testing

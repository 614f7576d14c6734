// A reconnect status as the API answers it.
#include "api/reconnect_status_json.h"

#include <optional>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

// An empty `next_attempt_at` leaves the status without a time, and the countdown is then null, not
// zero.
struct CountdownCase {
  std::optional<double> next_attempt_at;  // relative to now
  Json expected;
};

TEST(ReconnectStatusJson, CountdownIsTenthsFromNowAndNeverNegative) {
  const double now = 1'700'000'000.0;
  // 12.34 gives 12.3 and 0.04 gives 0.0, while -5.0, an attempt already due, stops at 0.0. Adding
  // an offset to so large a `now` and subtracting it again loses low digits, so the exact
  // comparison below relies on the rounding.
  const CountdownCase cases[] = {
      {12.34, 12.3}, {2.0, 2.0}, {-5.0, 0.0}, {0.04, 0.0}, {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    ble::manager::ReconnectStatus status{"A", DeviceType::trainer, ble::manager::ReconnectState::waiting, 1, std::nullopt, std::nullopt};
    if (c.next_attempt_at) status.next_attempt_at = now + *c.next_attempt_at;
    const Json out = api::reconnect_status_json(status, now);
    SCOPED_TRACE(c.expected.dump());
    EXPECT_EQ(out["next_attempt_in_s"], c.expected);
    // The record comes first, with the countdown last.
    EXPECT_EQ(out.items().begin().key(), "id");
    EXPECT_EQ((--out.end()).key(), "next_attempt_in_s");
  }
  // A stored time of 0.0 counts as no time at all: it gives null, where the overdue case above
  // gives 0.0.
  ble::manager::ReconnectStatus zero{"A", DeviceType::trainer, ble::manager::ReconnectState::waiting, 1, 0.0, std::nullopt};
  EXPECT_TRUE(api::reconnect_status_json(zero, now)["next_attempt_in_s"].is_null());
}

TEST(ReconnectStatusJson, NamesEveryFieldAsTheApiAlwaysHas) {
  const ble::manager::ReconnectStatus status{"C0:FF:EE:00:00:01", DeviceType::hrm, ble::manager::ReconnectState::connecting, 3, std::nullopt,
                               "Connection to C0:FF:EE:00:00:01 was refused"};
  // Comparing the dumped text also pins the key order and that absent values are written as null,
  // which lookups by key would miss.
  EXPECT_EQ(api::reconnect_status_json(status, 0.0).dump(),
            R"({"id":"C0:FF:EE:00:00:01","type":"hrm","state":"connecting","attempt":3,"next_attempt_at":null,)"
            R"("last_error":"Connection to C0:FF:EE:00:00:01 was refused","next_attempt_in_s":null})");
  const Json listed = api::reconnect_statuses_json({status, status}, 0.0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["state"], "connecting");
}

}  // namespace
}  // namespace tavrin::testing

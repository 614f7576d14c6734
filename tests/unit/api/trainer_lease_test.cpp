// The lease rules, on a clock the test sets: who may steer a leased trainer,
// renewal, release, and what running out leaves.
#include "api/trainer_lease.h"

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

using api::TrainerLeases;
using namespace std::chrono_literals;

const TrainerLeases::Clock::time_point T0{};

api::http::Request carrying(std::optional<std::string> token) {
  api::http::Request request;
  if (token) request.headers.emplace_back("x-tavrin-lease", *token);  // header names are any case
  return request;
}

// The status and text of the RequestError `fn` throws; 0 when it throws none.
template <class F>
std::pair<int, std::string> refusal(F fn) {
  try {
    fn();
  } catch (const api::http::RequestError& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

TEST(TrainerLeaseTest, WithoutALeaseEveryRequestSteers) {
  TrainerLeases leases;
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying(std::nullopt), T0); }).first, 0);
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying("anything"), T0); }).first, 0);
}

TEST(TrainerLeaseTest, WhileHeldOnlyItsTokenSteersThatTrainer) {
  TrainerLeases leases;
  const auto granted = leases.grant("t1", "Zwift", 30, T0);
  EXPECT_EQ(granted.token.size(), 40u);
  const std::pair<int, std::string> held_by_zwift{409, "Trainer t1 is leased to Zwift"};
  struct Case {
    std::optional<std::string> token;
    std::pair<int, std::string> answer;
  };
  const Case cases[] = {
      {std::nullopt, held_by_zwift},
      {"", held_by_zwift},
      {granted.token.substr(0, 39), held_by_zwift},
      {granted.token + "x", held_by_zwift},
      {std::string(40, 'A'), held_by_zwift},
      {granted.token, {0, ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { leases.require("t1", carrying(c.token), T0 + 29s); }), c.answer)
        << c.token.value_or("(no header)");
  // Another trainer is not held.
  EXPECT_EQ(refusal([&] { leases.require("t2", carrying(std::nullopt), T0); }).first, 0);
  // Nor can another client take it.
  EXPECT_EQ(refusal([&] { leases.grant("t1", "TrainerRoad", 30, T0 + 1s); }), held_by_zwift);
}

TEST(TrainerLeaseTest, ALeaseThatRunsOutFreesTheTrainerForEveryone) {
  TrainerLeases leases;
  const auto first = leases.grant("t1", "Zwift", 30, T0);
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying(std::nullopt), T0 + 30s); }).first, 0);
  EXPECT_TRUE(leases.held(T0 + 30s).empty());
  // Its token opens nothing any more, and the next holder's is another.
  EXPECT_EQ(refusal([&] { leases.renew("t1", first.token, 30, T0 + 31s); }),
            (std::pair<int, std::string>{404, "Trainer t1 has no lease"}));
  const auto second = leases.grant("t1", "TrainerRoad", 30, T0 + 31s);
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying(first.token), T0 + 32s); }).first, 409);
}

TEST(TrainerLeaseTest, RenewalExtendsFromNowAndReleaseEndsIt) {
  TrainerLeases leases;
  const auto granted = leases.grant("t1", "Zwift", 10, T0);
  EXPECT_EQ(refusal([&] { leases.renew("t1", "wrong", 10, T0 + 5s); }).first, 409);
  leases.renew("t1", granted.token, 10, T0 + 9s);
  // Held past the first expiry, until 10 s after the renewal.
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying(std::nullopt), T0 + 18s); }).first, 409);
  ASSERT_EQ(leases.held(T0 + 18s).size(), 1u);
  EXPECT_EQ(leases.held(T0 + 18s)[0].client, "Zwift");
  EXPECT_DOUBLE_EQ(leases.held(T0 + 18s)[0].expires_in_s, 1.0);
  EXPECT_EQ(refusal([&] { leases.release("t1", "wrong", T0 + 18s); }).first, 409);
  leases.release("t1", granted.token, T0 + 18s);
  EXPECT_EQ(refusal([&] { leases.require("t1", carrying(std::nullopt), T0 + 18s); }).first, 0);
  EXPECT_EQ(refusal([&] { leases.release("t1", granted.token, T0 + 18s); }).first, 404);
}

TEST(TrainerLeaseTest, SecretsCompareEqualOnlyWhenEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"ab", "abc", false}, Case{"", "a", false}})
    EXPECT_EQ(api::same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tavrin::testing

/*
 * Checks that ride settings survive storage, that a stored entry which cannot be a setting falls
 * back to its default without spoiling the others, and that a refused value is reported with its
 * field's name.
 */
#include "ride/ride_settings.h"

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

TEST(RideSettings, StoredAndReadBackUnchanged) {
  RideSettings settings;
  settings.erg_ramp_s = 7.5;
  settings.descent_factor_pct = 50;
  settings.wind_speed_mps = -3.2;
  settings.rider_mass_kg = 82;
  EXPECT_EQ(settings_from_stored(settings_to_stored(settings)), settings);
  // Settings left at their defaults are still written in full, one entry for each row of
  // SETTING_FIELDS.
  EXPECT_EQ(settings_to_stored(RideSettings{}).size(), SETTING_FIELDS.size());
}

TEST(RideSettings, WhatTheStoreHoldsThatCannotBeASettingKeepsTheDefault) {
  // 31 is one past the 30 that the Bounds cases accept, crr is text and a mass of 0 is refused, so
  // all three keep their defaults; cw_kg_m beside them is still taken, and the unknown name is
  // ignored.
  const Json stored = {{"erg_ramp_s", 31}, {"crr", "lots"}, {"rider_mass_kg", 0}, {"cw_kg_m", 0.4}, {"other", 1}};
  RideSettings expected;
  expected.cw_kg_m = 0.4;
  EXPECT_EQ(settings_from_stored(stored), expected);
  EXPECT_EQ(settings_from_stored(Json("not an object")), RideSettings{});
}

struct Refusal {
  const char* name;
  double value;
  bool refused;
};

class Bounds : public ::testing::TestWithParam<Refusal> {};

TEST_P(Bounds, RefuseWhatNoTrainerMessageCarries) {
  const auto& c = GetParam();
  const auto* field = find_setting(c.name);
  ASSERT_NE(field, nullptr);
  const auto refused = refuse_setting(*field, c.value);
  EXPECT_EQ(refused.has_value(), c.refused);
  if (refused) {
    EXPECT_NE(refused->find(c.name), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Bounds,
                         ::testing::Values(Refusal{"erg_ramp_s", -1, true}, Refusal{"erg_ramp_s", 30, false},
                                           Refusal{"climb_factor_pct", 150, true},
                                           Refusal{"descent_factor_pct", 0, false},
                                           Refusal{"rider_mass_kg", 0, true}, Refusal{"wind_speed_mps", 1e9, true},
                                           Refusal{"wind_speed_mps", -30, false},
                                           Refusal{"crr", std::nan(""), true}));

TEST(RideSettings, OnlyKnownNamesAreSettings) {
  // Comparing the member pointer shows that the name leads to its own field, not merely to some
  // entry.
  EXPECT_EQ(find_setting("erg_guard_floor_w")->member, &RideSettings::erg_guard_floor_w);
  EXPECT_EQ(find_setting("auto_connect"), nullptr);
}

}  // namespace
}  // namespace tavrin::ride

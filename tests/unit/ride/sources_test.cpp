/*
 * Feeds records from several devices into a Sources object and checks which device each metric is
 * taken from. By rule, power comes from the meter before the trainer, cadence and speed from the
 * trainer before the sensor, and heart rate from the strap before the trainer. A rider's choice
 * overrides the rule only while the chosen device is present, fresh and reports that metric. Time
 * is passed in by hand with each record and each question, so no test waits. The later tests cover
 * which source paces the samples, what a sample holds and how choices are stored.
 */
#include "ride/sources.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ride/ride_sources.h"

namespace tavrin::ride {
namespace {

const std::string METER = "meter", TRAINER = "trainer", OTHER_TRAINER = "trainer-2", SENSOR = "sensor",
                  STRAP = "strap";

// Builds the power meter's records as well: what makes a device a meter or a trainer here is the
// role passed to heard(), not the type of the record. A nullopt leaves that metric unreported.
Measurement trainer(std::optional<std::int64_t> power, std::optional<double> cadence, std::optional<double> speed,
                    std::optional<std::int64_t> heart_rate = std::nullopt) {
  TrainerMeasurements record;
  record.power = power;
  record.cadence = cadence;
  record.speed = speed;
  record.heartRate = heart_rate;
  return record;
}

Measurement sensor(std::optional<std::int64_t> cadence, std::optional<double> speed) {
  CscMeasurements record;
  record.cadence = cadence;
  record.speed = speed;
  return record;
}

Measurement strap(std::int64_t bpm) {
  HrmMeasurements record;
  record.heartRate = bpm;
  return record;
}

// Every device of the ride, heard once at `at`; those in `without` not.
void ride(Sources& sources, double at, const std::set<std::string>& without = {}) {
  const auto hear = [&](const std::string& id, SourceRole role, const Measurement& record) {
    if (!without.contains(id)) sources.heard(id, role, record, at);
  };
  // The devices report different numbers for the same metric, so a wrong source shows in the value
  // as well as in the id.
  hear(METER, SourceRole::power_meter, trainer(250, std::nullopt, 30));
  hear(TRAINER, SourceRole::trainer, trainer(200, 90, 32, 140));
  hear(SENSOR, SourceRole::sensor, sensor(85, 31));
  hear(STRAP, SourceRole::strap, strap(150));
}

// keep() retains the devices its predicate accepts, so accepting all but one id makes just that
// device leave.
void leave(Sources& sources, const std::string& id) {
  sources.keep([&](const std::string& device) { return device != id; });
}

// One row of the table: `given` prepares a fresh Sources, then `metric` is asked for at time `at`.
// An `expected` of nullopt means that no device may supply it.
struct Case {
  const char* name;
  std::function<void(Sources&)> given;
  Metric metric;
  double at;
  std::optional<SourcedValue> expected;
};

TEST(Sources, EachMetricComesFromItsRuleOrTheRidersChoiceWhileThatCounts) {
  const std::vector<Case> cases{
      {"power from the meter", [](Sources& s) { ride(s, 0); }, Metric::power, 1, SourcedValue{250, METER}},
      {"a meter reports no cadence: the trainer's", [](Sources& s) { ride(s, 0); }, Metric::cadence, 1,
       SourcedValue{90, TRAINER}},
      {"speed from the trainer, not the meter", [](Sources& s) { ride(s, 0); }, Metric::speed, 1,
       SourcedValue{32, TRAINER}},
      {"heart rate from the strap", [](Sources& s) { ride(s, 0); }, Metric::heart_rate, 1, SourcedValue{150, STRAP}},
      {"no meter: power from the trainer", [](Sources& s) { ride(s, 0, {METER}); }, Metric::power, 1,
       SourcedValue{200, TRAINER}},
      {"no trainer: cadence from the sensor", [](Sources& s) { ride(s, 0, {TRAINER}); }, Metric::cadence, 1,
       SourcedValue{85, SENSOR}},
      {"no trainer: speed from the sensor", [](Sources& s) { ride(s, 0, {TRAINER}); }, Metric::speed, 1,
       SourcedValue{31, SENSOR}},
      {"no strap: heart rate from the trainer", [](Sources& s) { ride(s, 0, {STRAP}); }, Metric::heart_rate, 1,
       SourcedValue{140, TRAINER}},
      {"no meter, no trainer: no power", [](Sources& s) { ride(s, 0, {METER, TRAINER}); }, Metric::power, 1,
       std::nullopt},
      {"a meter that left: the trainer's power at once",
       [](Sources& s) {
         ride(s, 0);
         leave(s, METER);
       },
       Metric::power, 0.5, SourcedValue{200, TRAINER}},
      {"a value 3 s old still counts", [](Sources& s) { ride(s, 0); }, Metric::power, SOURCE_STALE_S,
       SourcedValue{250, METER}},
      {"a meter silent for over 3 s: the trainer's power",
       [](Sources& s) {
         ride(s, 0);
         // All but the meter are heard again at 2, so at 3.5 the meter's value is 3.5 s old and
         // stale while the trainer's is 1.5 s old.
         ride(s, 2, {METER});
       },
       Metric::power, 3.5, SourcedValue{200, TRAINER}},
      {"everything silent: nothing", [](Sources& s) { ride(s, 0); }, Metric::heart_rate, SOURCE_STALE_S + 0.1,
       std::nullopt},
      {"chosen: the trainer's power over the meter's",
       [](Sources& s) {
         // The choice is made before the device has been heard at all, and has to take hold once
         // it is.
         s.choose(Metric::power, TRAINER);
         ride(s, 0);
       },
       Metric::power, 1, SourcedValue{200, TRAINER}},
      {"chosen: the sensor's cadence over the trainer's",
       [](Sources& s) {
         s.choose(Metric::cadence, SENSOR);
         ride(s, 0);
       },
       Metric::cadence, 1, SourcedValue{85, SENSOR}},
      {"chosen and left: the rule stands in",
       [](Sources& s) {
         s.choose(Metric::power, TRAINER);
         ride(s, 0);
         // Leaving only suspends the choice: the meter stands in, but the choice itself is kept,
         // as the case of the returning trainer shows.
         leave(s, TRAINER);
       },
       Metric::power, 1, SourcedValue{250, METER}},
      {"chosen and stale: the rule stands in",
       [](Sources& s) {
         s.choose(Metric::heart_rate, TRAINER);
         ride(s, 0);
         // Only the chosen trainer stays quiet at 2, so at 3.5 its heart rate has expired and the
         // strap's has not.
         ride(s, 2, {TRAINER});
       },
       Metric::heart_rate, 3.5, SourcedValue{150, STRAP}},
      {"chosen, left and back: chosen again",
       [](Sources& s) {
         s.choose(Metric::power, TRAINER);
         ride(s, 0);
         leave(s, TRAINER);
         // No second choose() is needed after the return. The new figure of 180 also shows that
         // the old record of 200 is gone.
         s.heard(TRAINER, SourceRole::trainer, trainer(180, 70, 25), 1);
       },
       Metric::power, 1.5, SourcedValue{180, TRAINER}},
      {"back to automatic",
       [](Sources& s) {
         s.choose(Metric::power, TRAINER);
         ride(s, 0);
         // A choice of nullopt hands the metric back to its rule at once, without another record.
         s.choose(Metric::power, std::nullopt);
       },
       Metric::power, 1, SourcedValue{250, METER}},
      {"chosen, never heard: the rule",
       [](Sources& s) {
         s.choose(Metric::speed, "nobody");
         ride(s, 0);
       },
       Metric::speed, 1, SourcedValue{32, TRAINER}},
      {"chosen, but without that metric: the rule",
       [](Sources& s) {
         // The meter is present and fresh but reports no cadence, so choosing it for cadence must
         // not blank the metric.
         s.choose(Metric::cadence, METER);
         ride(s, 0);
       },
       Metric::cadence, 1, SourcedValue{90, TRAINER}},
      {"of two trainers, the one connected last",
       [](Sources& s) {
         ride(s, 0);
         s.heard(OTHER_TRAINER, SourceRole::trainer, trainer(300, 60, 20), 1);
         // Being heard again is not connecting again: TRAINER has the newer record, at 1.5, yet
         // OTHER_TRAINER joined later, at 1, and wins.
         s.heard(TRAINER, SourceRole::trainer, trainer(200, 90, 32), 1.5);
       },
       Metric::cadence, 2, SourcedValue{60, OTHER_TRAINER}},
      {"a record without cadence is no cadence",
       [](Sources& s) {
         // Trainer and sensor are both heard, but neither carries a cadence, and the strap cannot
         // supply one.
         s.heard(TRAINER, SourceRole::trainer, trainer(200, std::nullopt, 30), 0);
         s.heard(SENSOR, SourceRole::sensor, sensor(std::nullopt, 30), 0);
         s.heard(STRAP, SourceRole::strap, strap(120), 0);
       },
       Metric::cadence, 0, std::nullopt},
      {"a cadence of 0 is one",
       [](Sources& s) {
         s.heard(SENSOR, SourceRole::sensor, sensor(70, std::nullopt), 0);
         // Zero is a reading, not a gap: a rider who stops pedalling must show 0 from the trainer,
         // not the sensor's older 70.
         s.heard(TRAINER, SourceRole::trainer, trainer(std::nullopt, 0, std::nullopt), 1);
       },
       Metric::cadence, 1, SourcedValue{0, TRAINER}},
      {"the trainer quiet, the sensor's newer cadence stands in",
       [](Sources& s) {
         s.heard(TRAINER, SourceRole::trainer, trainer(std::nullopt, 88, std::nullopt), 1);
         // At 4.6 the trainer's cadence is 3.6 s old and expired, the sensor's only 0.1 s.
         s.heard(SENSOR, SourceRole::sensor, sensor(72, std::nullopt), 4.5);
       },
       Metric::cadence, 4.6, SourcedValue{72, SENSOR}},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that choices and records do not carry over.
    Sources sources;
    c.given(sources);
    EXPECT_EQ(sources.current(c.metric, c.at), c.expected) << c.name;
  }
}

TEST(Sources, TheSourceHeardMostOftenPacesTheSamples) {
  Sources sources;
  // Trainer 5 Hz, meter 2 Hz, strap 1 Hz, and a sensor at 10 Hz that
  // nothing comes from while the trainer gives cadence and speed.
  for (int tick = 0; tick <= 40; ++tick) {
    // 41 ticks of 0.1 s run from 0 to 4.0 s, the moment at which the pacer is then asked for.
    const double at = tick * 0.1;
    if (tick % 10 == 0) sources.heard(STRAP, SourceRole::strap, strap(150), at);
    if (tick % 5 == 0) sources.heard(METER, SourceRole::power_meter, trainer(250, std::nullopt, 30), at);
    if (tick % 2 == 0) sources.heard(TRAINER, SourceRole::trainer, trainer(200, 90, 32), at);
    sources.heard(SENSOR, SourceRole::sensor, sensor(85, 31), at);
  }
  EXPECT_EQ(sources.pacer(4), TRAINER);
  // With its cadence chosen, the sensor becomes a source in use, and at 10 Hz the fastest one.
  sources.choose(Metric::cadence, SENSOR);
  EXPECT_EQ(sources.pacer(4), SENSOR);
  // From here the devices leave from the fastest to the slowest, and pacing passes to the fastest
  // of those still supplying a metric, until nobody is left.
  leave(sources, SENSOR);
  EXPECT_EQ(sources.pacer(4), TRAINER);
  leave(sources, TRAINER);
  EXPECT_EQ(sources.pacer(4), METER);
  leave(sources, METER);
  EXPECT_EQ(sources.pacer(4), STRAP);
  leave(sources, STRAP);
  EXPECT_EQ(sources.pacer(4), std::nullopt);
}

// A sample is counted when the device just heard is also the pacer. Of the 80 records, 40 come
// from each device, so one steady pacer gives about 40 samples, while a role that passed to each
// device as it was heard would give nearly 80.
TEST(Sources, SourcesOfOneRateDoNotTakeTurnsPacing) {
  Sources sources;
  int samples = 0;
  // Meter and trainer both at 4 Hz, their records a little early or late.
  for (int tick = 0; tick < 40; ++tick) {
    // Cycles through -0.02, 0 and 0.02 s. The trainer gets the opposite sign, so its record
    // follows the meter's by 0.06 to 0.14 s and the order of the two stays the same.
    const double jitter = (tick % 3 - 1) * 0.02;
    sources.heard(METER, SourceRole::power_meter, trainer(250, std::nullopt, 30), tick * 0.25 + jitter);
    if (sources.pacer(tick * 0.25 + jitter) == METER) ++samples;
    sources.heard(TRAINER, SourceRole::trainer, trainer(200, 90, 32), tick * 0.25 + 0.1 - jitter);
    if (sources.pacer(tick * 0.25 + 0.1 - jitter) == TRAINER) ++samples;
  }
  EXPECT_GE(samples, 38);
  EXPECT_LE(samples, 41);
}

TEST(Sources, ASampleHoldsEveryMetricWithItsSource) {
  Sources sources;
  ride(sources, 0, {STRAP});
  // The first argument is only the stamp carried into the sample; freshness is judged by the
  // second, on the clock of heard().
  const auto sample = sources.sample(1234, 1);
  EXPECT_EQ(sample.ts, 1234);
  // The values lie in the order power, cadence, speed, heart rate. With the strap left out, the
  // last one falls to the trainer.
  EXPECT_EQ(sample.values[0], (SourcedValue{250, METER}));
  EXPECT_EQ(sample.values[1], (SourcedValue{90, TRAINER}));
  EXPECT_EQ(sample.values[2], (SourcedValue{32, TRAINER}));
  EXPECT_EQ(sample.values[3], (SourcedValue{140, TRAINER}));
}

TEST(Sources, MetricNamesAndStoredChoices) {
  for (const auto metric : METRICS) EXPECT_EQ(metric_named(metric_name(metric)), metric);
  // Names are matched with their case.
  EXPECT_EQ(metric_named("Power"), std::nullopt);
  // A value that is not text counts as no choice, as does "auto", so only power keeps a device.
  // Written back, each metric without a choice becomes "auto".
  const auto choices = choices_from_stored(Json{{"power", "A"}, {"speed", 3}, {"cadence", "auto"}});
  EXPECT_EQ(choices, (SourceChoices{"A", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(choices_to_stored(choices),
            (Json{{"power", "A"}, {"cadence", "auto"}, {"speed", "auto"}, {"heart_rate", "auto"}}));
  EXPECT_EQ(choices_from_stored(Json("junk")), SourceChoices{});
}

}  // namespace
}  // namespace tavrin::ride

/*
 * Checks which cadence a ride goes by when the trainer and a separate sensor both report one.
 * Samples go in with their time and current() is asked at a later time, so a sample ages by the
 * numbers passed in and the test never waits.
 */
#include "ride/cadence_source.h"

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

TrainerMeasurements trainer(std::optional<double> cadence) {
  TrainerMeasurements record;
  record.cadence = cadence;
  return record;
}

Measurement sensor(std::optional<std::int64_t> cadence) {
  CscMeasurements record;
  record.cadence = cadence;
  return record;
}

TEST(CadenceSource, TheTrainersOwnFirstElseASensorsAndOnlyWhileFresh) {
  CadenceSource source;
  EXPECT_EQ(source.current(0), std::nullopt);
  source.observe_other(sensor(70), 0);
  EXPECT_EQ(source.current(1), 70);
  source.observe_trainer(trainer(88), 1);
  EXPECT_EQ(source.current(2), 88);
  // The trainer goes quiet: the sensor's newer sample stands in.
  source.observe_other(sensor(72), 4.5);
  // The trainer's 88 is 3.6 s old by now and no longer counts.
  EXPECT_EQ(source.current(4.6), 72);
  EXPECT_EQ(source.current(4.5 + CADENCE_STALE_S + 0.1), std::nullopt);
}

TEST(CadenceSource, RecordsWithoutCadenceAreNoCadence) {
  CadenceSource source;
  source.observe_trainer(trainer(std::nullopt), 0);
  source.observe_other(sensor(std::nullopt), 0);
  source.observe_other(Measurement{HrmMeasurements{}}, 0);
  EXPECT_EQ(source.current(0), std::nullopt);
  // A reported 0 is a reading, not a missing one, so it must not come back as nullopt.
  source.observe_trainer(trainer(0), 1);
  EXPECT_EQ(source.current(1), 0);
}

}  // namespace
}  // namespace tavrin::ride

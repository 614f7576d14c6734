/*
 * Checks a simulated trainer and heart rate monitor through the values they compute, the records
 * they emit and the lines they log. The first tests call the mode parser and the power formula
 * directly, with no loop running. The later ones share a fixture that owns a loop, a log capture,
 * a record sink and a hand-driven clock: commands are run on the loop while the test thread
 * blocks, and the trainer's callback stores a record and then moves the clock on. A test that
 * starts emission has to wait for records before stopping, because records arrive from the loop
 * and not from the call that started it.
 */
#include "ble/simulated/fake_trainer.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/record_sink.h"

using namespace tavrin;
using namespace tavrin::ble;
using namespace tavrin::ble::simulated;
using tavrin::testing::eventually;
using tavrin::testing::LogCapture;
using tavrin::testing::RecordSink;

namespace {

// --- Modes and their power formulas, at given elapsed times ---

TEST(FakeTrainerMode, IsMadeFromItsFourValuesOnly) {
  EXPECT_EQ(parse_fake_trainer_mode("steady_state"), FakeTrainerMode::STEADY_STATE);
  EXPECT_EQ(parse_fake_trainer_mode("sine_wave"), FakeTrainerMode::SINE_WAVE);
  EXPECT_EQ(parse_fake_trainer_mode("ramp"), FakeTrainerMode::RAMP);
  EXPECT_EQ(parse_fake_trainer_mode("interval"), FakeTrainerMode::INTERVAL);
  // Matching is exact: the empty string, the enumerator's own spelling and a trailing space are
  // refused just like an unknown word.
  for (const char* bad : {"foo", "", "STEADY_STATE", "ramp "}) {
    SCOPED_TRACE(bad);
    try {
      parse_fake_trainer_mode(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid FakeTrainerMode");
    }
  }
  // Written as Python writes a string: nothing in the value cuts the message short.
  for (const auto& [bad, message] : {std::pair<std::string, std::string>{std::string("ab\0cd", 5), R"('ab\x00cd')"},
                                     {"it's", R"("it's")"}, {"a\tb\\", R"('a\tb\\')"}}) {
    try {
      parse_fake_trainer_mode(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // what() is read as a C string, so a raw NUL in the message would end it after "ab". The
      // explicit length of 5 keeps the NUL in the input, and the expected text has it escaped as
      // \x00. A single quote in the value switches the surrounding quotes to double ones.
      EXPECT_EQ(e.what(), message + " is not a valid FakeTrainerMode");
    }
  }
}

struct PowerCase {
  FakeTrainerMode mode;
  double elapsed_s;
  double watts;
};

// The parameterized cases register with the prefix Defaults/, so the plain TEST further down can
// use the same suite name without clashing with them.
class FakeTrainerPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(FakeTrainerPower, FollowsTheModesFormula) {
  const auto& c = GetParam();
  FakeTrainerOptions options;
  options.mode = c.mode;
  // The context is never run. compute_power takes the elapsed time as an argument, so the executor
  // and the empty callback are there only to construct the trainer.
  net::io_context context;
  const FakeTrainer trainer(context.get_executor(), {}, options);
  // The tolerance of 0.5 W lets the table hold whole watts: the sine at 3 s is 200 + 100 *
  // sin(36°) = 258.8, listed as 259.
  EXPECT_NEAR(trainer.compute_power(c.elapsed_s), c.watts, 0.5) << "at " << c.elapsed_s << " s";
}

// The samples sit on the turning points of each default formula. The sine runs between 100 and 300
// W with a period of 30 s, so its peak is at 7.5 s and its trough at 22.5 s. The ramp climbs from
// 100 to 300 W in 60 s and then holds. The interval mode switches exactly at 30 s and again at 60
// s, which is why 29.999 and 59.999 are tested beside them.
INSTANTIATE_TEST_SUITE_P(
    Defaults, FakeTrainerPower,
    ::testing::Values(PowerCase{FakeTrainerMode::STEADY_STATE, 0.0, 150}, PowerCase{FakeTrainerMode::STEADY_STATE, 1e6, 150},
                      PowerCase{FakeTrainerMode::SINE_WAVE, 0.0, 200}, PowerCase{FakeTrainerMode::SINE_WAVE, 3.0, 259},
                      PowerCase{FakeTrainerMode::SINE_WAVE, 7.5, 300}, PowerCase{FakeTrainerMode::SINE_WAVE, 22.5, 100},
                      PowerCase{FakeTrainerMode::RAMP, 0.0, 100}, PowerCase{FakeTrainerMode::RAMP, 30.0, 200},
                      PowerCase{FakeTrainerMode::RAMP, 60.0, 300}, PowerCase{FakeTrainerMode::RAMP, 600.0, 300},
                      PowerCase{FakeTrainerMode::INTERVAL, 0.0, 300}, PowerCase{FakeTrainerMode::INTERVAL, 29.999, 300},
                      PowerCase{FakeTrainerMode::INTERVAL, 30.0, 100}, PowerCase{FakeTrainerMode::INTERVAL, 59.999, 100},
                      PowerCase{FakeTrainerMode::INTERVAL, 60.0, 300}));

TEST(FakeTrainerPower, NeverGoesBelowZero) {
  FakeTrainerOptions options;
  options.mode = FakeTrainerMode::SINE_WAVE;
  options.sine_min = -100;
  options.sine_max = 100;
  net::io_context context;
  const FakeTrainer trainer(context.get_executor(), {}, options);
  // With limits of -100 and 100 the sine is centred on zero, so at three quarters of the period it
  // would be -100 W and must come out as exactly 0. The peak at 7.5 s shows that the positive half
  // is left as it is.
  EXPECT_EQ(trainer.compute_power(22.5), 0.0);
  EXPECT_NEAR(trainer.compute_power(7.5), 100.0, 1e-9);
}

// --- The emit loops, on a loop of their own ---

// The trainer's clock moves one emission interval per record, so every
// record lands exactly where the schedule puts it, while the loop's waits
// are shrunk by the time scale.
class FakeDevices : public ::testing::Test {
 protected:
  // The scale is set by a free function and not held by the fixture, so TearDown has to put it
  // back or later tests in the same process would run with shortened waits.
  void SetUp() override { runtime::set_time_scale(0.001); }
  void TearDown() override { runtime::set_time_scale(1.0); }

  FakeTrainerOptions options_with_clock(FakeTrainerOptions options = {}) {
    options.clock = [this] { return now_.load(); };
    return options;
  }

  std::shared_ptr<FakeTrainer> make_trainer(FakeTrainerOptions options = {}) {
    const double interval = 1.0 / options.emit_hz;
    return std::make_shared<FakeTrainer>(
        loop_.executor(),
        [this, interval](const TrainerMeasurements& m) {
          records_.push(m);
          // The load and the store are two separate steps, so only one thread may move the clock
          // at a time. Here that is the callback; tests that set now_ themselves do so while no
          // callback is advancing it.
          now_ = now_ + interval;
        },
        options_with_clock(options));
  }

  // Blocks the test thread until op has finished on the loop, with 5.0 as the time limit. Callers
  // depend on this: their lambdas capture locals by reference, and they read what op wrote as soon
  // as this returns.
  void on_loop(std::function<net::awaitable<void>()> op) { loop_.run<void>(std::move(op), 5.0); }

  // Starts the trainer, waits for `count` records and stops it; answers the
  // first `count`.
  std::vector<TrainerMeasurements> ride(const std::shared_ptr<FakeTrainer>& trainer, std::size_t count) {
    on_loop([&] { return trainer->start_notifications(); });
    EXPECT_TRUE(records_.wait_for(count));
    on_loop([&] { return trainer->stop(); });
    auto all = records_.records();
    // More records than asked for may arrive before the stop takes effect, so the surplus is cut
    // off. The min matters when the wait failed: a bare resize(count) would pad the list with
    // default records and hide the shortage from the callers' size checks.
    all.resize(std::min(all.size(), count));
    return all;
  }

  LogCapture log_{"tavrin.ble.fake_trainer"};  // outlives the loop
  std::atomic<double> now_{1000.0};
  RecordSink<TrainerMeasurements> records_;
  // Declared last so that it is destroyed first: callbacks running on it reach now_ and records_
  // through the fixture.
  runtime::Loop loop_{"test-ble-loop"};
};

TEST_F(FakeDevices, DefaultTrainerRidesAtOneHundredFiftyWatts) {
  auto records = ride(make_trainer(), 4);
  ASSERT_EQ(records.size(), 4u);
  // At 5.0 km/h a one-second interval covers 1.389 m, and the first record already counts one
  // interval. The running sums 1.39, 2.78, 4.17 and 5.56 round to these values; rounding each step
  // before adding would give 1, 2, 3, 4.
  const std::int64_t distances[] = {1, 3, 4, 6};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].power, 150);
    EXPECT_EQ(records[i].speed, 5.0);
    EXPECT_EQ(records[i].cadence, 86.0);  // 86.5 goes to the even neighbour
    EXPECT_EQ(records[i].distance, distances[i]);
    EXPECT_EQ(records[i].elapsedTime, static_cast<std::int64_t>(i));
    EXPECT_GT(records[i].ts, 0);
    EXPECT_EQ(records[i].heartRate, std::nullopt);
    EXPECT_EQ(records[i].resistanceLevel, std::nullopt);
  }
}

// A requested wattage and what the records must then show. The expected speeds are the power
// divided by 30, to one decimal: 250 gives 8.3 and 157 gives 5.2.
struct TargetCase {
  int watts;
  std::int64_t power;
  double speed;
  double cadence;
};

// WithParamInterface and not TestWithParam, because FakeDevices already derives from
// ::testing::Test and a second Test base would make the fixture ambiguous.
class FakeTrainerTarget : public FakeDevices, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(FakeTrainerTarget, SetsTheSteadyPowerOfTheNextRecords) {
  const auto& c = GetParam();
  auto trainer = make_trainer();
  on_loop([&] { return trainer->set_target_power(c.watts); });
  const auto records = ride(trainer, 2);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.power, c.power);
    EXPECT_EQ(record.speed, c.speed);
    EXPECT_EQ(record.cadence, c.cadence);
  }
}

// The cadences fit 85 + watts / 100, rounded to a whole number: 157 gives 86.57 and so 87. The
// other two rows pin the limits: 600 W would give 91 but stays at 90, and -50 W counts as 0 W,
// which leaves 85.
INSTANTIATE_TEST_SUITE_P(Watts, FakeTrainerTarget,
                         ::testing::Values(TargetCase{250, 250, 8.3, 88.0},  // 87.5 rounds up to even
                                           TargetCase{600, 600, 20.0, 90.0}, TargetCase{-50, 0, 0.0, 85.0},
                                           TargetCase{157, 157, 5.2, 87.0}));

TEST_F(FakeDevices, TargetPowerLeavesOtherModesAlone) {
  FakeTrainerOptions options;
  options.mode = FakeTrainerMode::RAMP;
  auto trainer = make_trainer(options);
  on_loop([&] { return trainer->set_target_power(999); });
  const auto records = ride(trainer, 3);
  ASSERT_EQ(records.size(), 3u);
  // Record i is made i seconds into the ramp, so the powers are 100, 103 and 107. The target of
  // 999 would show here if the command reached beyond the steady mode.
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i].power, std::lround(100 + 200 * (i / 60.0))) << i;
}

TEST_F(FakeDevices, ResetRestartsTheDistanceOnly) {
  auto trainer = make_trainer();
  on_loop([&] { return trainer->start_notifications(); });
  ASSERT_TRUE(records_.wait_for(3));
  std::size_t seen = 0;
  on_loop([&]() -> net::awaitable<void> {
    co_await trainer->reset();
    // Counted on the loop right after the reset, so that index seen is the first record made after
    // it. Counting from the test thread would leave time for more records to arrive, and the
    // distance at that index would no longer be 1.
    seen = records_.size();
  });
  ASSERT_TRUE(records_.wait_for(seen + 1));
  on_loop([&] { return trainer->stop(); });
  const auto after = records_.records().at(seen);
  EXPECT_EQ(after.distance, 1);  // one interval's worth at 150 W
  // Elapsed time still equals the record's index, as in a ride without a reset, so the ride's
  // clock has run on.
  EXPECT_EQ(after.elapsedTime, static_cast<std::int64_t>(seen));
}

TEST_F(FakeDevices, StopEndsTheEmitTaskInTheMiddleOfItsSleep) {
  // Undoes the shrinking from SetUp: at a scale of 0.001 the hour would last only 3.6 s, and a
  // stop that waited for the sleep could still finish within the limit of on_loop.
  runtime::set_time_scale(1.0);
  FakeTrainerOptions options;
  options.emit_hz = 1.0 / 3600;  // the next record is an hour away
  auto trainer = make_trainer(options);
  on_loop([&] { return trainer->start_notifications(); });
  ASSERT_TRUE(records_.wait_for(1));
  on_loop([&] { return trainer->stop(); });  // would time out if it waited for the sleep
  EXPECT_FALSE(trainer->emitting());
  // An empty round trip gives work already queued on the loop a chance to run, so a late record
  // would be counted below.
  on_loop([]() -> net::awaitable<void> { co_return; });
  EXPECT_EQ(records_.size(), 1u);
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FakeTrainer started in mode FakeTrainerMode.STEADY_STATE"),
            lines.end());
  EXPECT_EQ(lines.back(), "FakeTrainer stopped");
}

TEST_F(FakeDevices, StoppingAStoppedTrainerOnlyLogs) {
  auto trainer = make_trainer();
  on_loop([&] { return trainer->stop(); });
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"FakeTrainer stopped"});
  EXPECT_EQ(records_.size(), 0u);
}

TEST_F(FakeDevices, AFailingCallbackCostsOneRecordAndStopStillEndsQuietly) {
  std::atomic<int> calls{0};
  auto trainer = std::make_shared<FakeTrainer>(
      loop_.executor(),
      [&](const TrainerMeasurements& m) {
        // Only the first call throws. The two records awaited below can therefore come only from
        // an emit loop that carried on after the exception. This callback does not move the clock,
        // so elapsed time stands still here.
        if (calls++ == 0) throw std::runtime_error("stream is gone");
        records_.push(m);
      },
      options_with_clock());
  on_loop([&] { return trainer->start_notifications(); });
  ASSERT_TRUE(records_.wait_for(2));
  EXPECT_NO_THROW(on_loop([&] { return trainer->stop(); }));
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FakeTrainer measurement callback failed: stream is gone"),
            lines.end());
}

TEST_F(FakeDevices, ATrainerDroppedWithoutStopEndsItsEmitTask) {
  auto trainer = make_trainer();
  on_loop([&] { return trainer->start_notifications(); });
  ASSERT_TRUE(records_.wait_for(1));
  std::weak_ptr<FakeTrainer> weak = trainer;
  // The last strong reference is moved to the loop and released there, so the trainer is destroyed
  // on the thread that runs its emit task. If that task kept a lasting shared_ptr to the trainer,
  // weak would never expire.
  loop_.post([t = std::move(trainer)]() mutable { t.reset(); });
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  const auto count = records_.size();
  // Nothing may follow: a wait of the loop's clock as long as many emit
  // intervals, with no record in it.
  on_loop([]() -> net::awaitable<void> { co_await runtime::sleep_for(runtime::Seconds(5)); });
  EXPECT_EQ(records_.size(), count);
}

// --- Commands ---

drivers::SimulationParams params(std::optional<double> wind, std::optional<double> grade, std::optional<double> crr = {},
                        std::optional<double> cw = {}) {
  // An omitted value stays nullopt, which leaves the trainer to fill it in. The tests below expect
  // 0.0 for wind, 0.005 for crr and 0.35 for cw.
  drivers::SimulationParams p;
  p.wind_speed = wind;
  p.grade = grade;
  p.crr = crr;
  p.cw = cw;
  return p;
}

TEST_F(FakeDevices, CommandsLogWhatTheyReceived) {
  auto trainer = make_trainer();
  on_loop([&]() -> net::awaitable<void> {
    co_await trainer->acquire_control();
    co_await trainer->set_simulation_params(params({}, 500));
    co_await trainer->set_target_power(250);
    co_await trainer->set_target_resistance(40);
    co_await trainer->set_target_incline(25);
    co_await trainer->pause();
    co_await trainer->reset();
    co_await trainer->spin_down();
  });
  // Compared as a complete list, so order and number count too: eight commands leave seven lines,
  // as acquire_control logs nothing. The grade of 500 appears unclamped.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "FakeTrainer set_simulation_params: grade=500.00 crr=0.0050 cw=0.350",
                              "FakeTrainer set_target_power: 250 W",
                              "FakeTrainer set_target_resistance: 40.0",
                              "FakeTrainer set_target_incline: 25.00%",
                              "FakeTrainer pause",
                              "FakeTrainer reset",
                              "FakeTrainer spin_down",
                          }));
}

TEST_F(FakeDevices, SimulationParametersAreLoggedAsReceivedAndNeverDropped) {
  auto trainer = make_trainer();
  // Timestamps are the raw clock reading, not time since a start. No record is emitted here, so
  // the clock stands still and both entries carry 12.5.
  now_ = 12.5;
  on_loop([&]() -> net::awaitable<void> {
    co_await trainer->set_simulation_params(params({}, 500));
    co_await trainer->set_simulation_params(params(2.5, -300, 0.004, 0.51));
  });
  const auto log = trainer->simulation_params_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, Json::parse(R"([
    {"timestamp": 12.5, "wind_mps": 0.0, "grade_pct": 500.0, "crr": 0.005, "cw": 0.35},
    {"timestamp": 12.5, "wind_mps": 2.5, "grade_pct": -300.0, "crr": 0.004, "cw": 0.51}
  ])"));
  // Pins the key order: sorted by name, crr would come first.
  EXPECT_EQ(log->at(0).begin().key(), "timestamp");
}

TEST_F(FakeDevices, RequestThreadsReadWholeParameterEntriesWhileTheLoopAppends) {
  auto trainer = make_trainer();
  constexpr int COUNT = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  // Reads from a plain thread while the loop appends. Entry i is written with wind and grade both
  // equal to i, so a half-written, misplaced or missing entry shows up as a mismatch, and a list
  // shorter than the one before means that entries were lost.
  std::thread reader([&] {
    std::size_t last_size = 0;
    while (!done) {
      const auto entries = trainer->simulation_params_entries();
      if (entries.size() < last_size) torn = true;
      last_size = entries.size();
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].grade_pct != static_cast<double>(i) || entries[i].wind_mps != static_cast<double>(i)) torn = true;
    }
  });
  on_loop([&]() -> net::awaitable<void> {
    for (int i = 0; i < COUNT; ++i) co_await trainer->set_simulation_params(params(i, i));
  });
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(trainer->simulation_params_entries().size(), static_cast<std::size_t>(COUNT));
}

TEST_F(FakeDevices, TrainerAnswersItsRangesAndFeatures) {
  auto trainer = make_trainer();
  Json power, resistance, features;
  on_loop([&]() -> net::awaitable<void> {
    power = co_await trainer->get_supported_power_range();
    resistance = co_await trainer->get_supported_resistance_range();
    features = co_await trainer->get_features();
  });
  // Comparing the dumped text also pins the number type: integers would print as [0,2000].
  EXPECT_EQ(power.dump(), "[0.0,2000.0]");
  EXPECT_EQ(resistance.dump(), "[0.0,100.0]");
  EXPECT_EQ(features.dump(), R"({"power_target":true,"simulation":true})");
  EXPECT_EQ(trainer->trainer(), trainer.get());
  EXPECT_TRUE(trainer->has_stop());
}

// --- FakeHRM ---

TEST_F(FakeDevices, HeartRateFollowsTheLinkedTrainerWhileItRuns) {
  FakeTrainerOptions steady;
  steady.steady_power = 157;
  auto trainer = std::make_shared<FakeTrainer>(loop_.executor(), [](const TrainerMeasurements&) {},
                                               options_with_clock(steady));
  const auto linked = std::make_shared<FakeHRM>(loop_.executor(), [](const HrmMeasurements&) {}, 130, trainer);
  const auto unlinked = std::make_shared<FakeHRM>(loop_.executor(), [](const HrmMeasurements&) {}, 95);

  // The linked monitor falls back to its own rate of 130 whenever the trainer is not running, and
  // otherwise answers 80 + power * 0.2, rounded.
  EXPECT_EQ(linked->current_heart_rate(), 130);  // trainer not started
  on_loop([&] { return trainer->start_notifications(); });
  EXPECT_EQ(linked->current_heart_rate(), 111);  // 80 + 157 * 0.2 = 111.4
  EXPECT_EQ(unlinked->current_heart_rate(), 95);
  on_loop([&] { return trainer->set_target_power(150); });
  EXPECT_EQ(linked->current_heart_rate(), 110);
  on_loop([&] { return trainer->stop(); });
  EXPECT_EQ(linked->current_heart_rate(), 130);
  // The test gives up its reference on the loop, and the empty round trip waits until that has
  // happened. The monitor must still answer with its own rate afterwards.
  loop_.post([t = std::move(trainer)]() mutable { t.reset(); });
  on_loop([]() -> net::awaitable<void> { co_return; });
  EXPECT_EQ(linked->current_heart_rate(), 130);
}

TEST_F(FakeDevices, HeartRateUsesTheTrainersPowerNowNotItsLastRecord) {
  FakeTrainerOptions sine;
  sine.mode = FakeTrainerMode::SINE_WAVE;
  auto trainer = std::make_shared<FakeTrainer>(loop_.executor(), [](const TrainerMeasurements&) {},
                                               options_with_clock(sine));
  const auto hrm = std::make_shared<FakeHRM>(loop_.executor(), [](const HrmMeasurements&) {}, 130, trainer);
  on_loop([&] { return trainer->start_notifications(); });
  // The callback here is empty, so only this line moves the clock. A record made at the start
  // holds 200 W and would give 120; the power at 7.5 s gives 80 + 300 * 0.2 = 140.
  now_ = now_ + 7.5;  // 300 W on the sine
  EXPECT_EQ(hrm->current_heart_rate(), 140);
  on_loop([&] { return trainer->stop(); });
}

TEST_F(FakeDevices, FakeHrmEmitsUntilStopped) {
  RecordSink<HrmMeasurements> beats;
  const auto hrm =
      std::make_shared<FakeHRM>(loop_.executor(), [&](const HrmMeasurements& m) { beats.push(m); }, 142);
  EXPECT_TRUE(hrm->has_stop());
  on_loop([&] { return hrm->start_notifications(); });
  ASSERT_TRUE(beats.wait_for(3));
  on_loop([&] { return hrm->stop(); });
  // Counted only after stop has returned. The five-second wait that follows, shortened by the time
  // scale, would let a surviving emit task add beats and change the count.
  const auto count = beats.size();
  on_loop([]() -> net::awaitable<void> { co_await runtime::sleep_for(runtime::Seconds(5)); });
  EXPECT_EQ(beats.size(), count);
  for (const auto& beat : beats.records()) {
    EXPECT_EQ(beat.heartRate, 142);
    EXPECT_TRUE(beat.contactDetected);
    EXPECT_EQ(beat.energyExpended, std::nullopt);
    EXPECT_EQ(beat.rrIntervals, std::nullopt);
  }
  EXPECT_TRUE(log_.lines().empty());  // the monitor starts and stops without a line
}

}  // namespace

/*
 * Runs the app's BLE smoke test against simulated peripherals, and separately checks the text of a
 * single measurement line. The formatting tests hand a made-up record and a fixed time to
 * measurement_line. The run tests build a real device manager on a simulated radio, call
 * run_smoke_test with an address or with none, and compare its result with the lines it wrote to a
 * string stream. They share a fixture that shortens time and keeps the device database in a
 * scratch directory; manager_with has to be called first, since the fixture holds no manager until
 * then.
 */
#include "app/smoke_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ble/manager/manager.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/radio.h"
#include "ble/stack/gatt_uuids.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "storage/devices.h"
#include "support/environment.h"

using namespace std::chrono;
namespace fs = std::filesystem;
namespace sim = tavrin::ble::stack::sim;
namespace cycling_power = tavrin::ble::stack::cycling_power;

namespace {

struct LineCase {
  // Used as the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string name;
  tavrin::TrainerMeasurements data;
  std::string fields;  // what follows the bracketed time
};

class MeasurementLine : public testing::TestWithParam<LineCase> {
 protected:
  // The time is printed in local time; pin the zone so the expectation holds.
  static void SetUpTestSuite() {
    tavrin::testing::set_environment("TZ", "UTC");
    // The C library may keep the zone it read earlier, so the changed TZ is applied here before a
    // time is formatted.
    tzset();
  }
};

TEST_P(MeasurementLine, PadsPresentFieldsAndFillsAbsentOnes) {
  const auto at = sys_days{year{2024} / 3 / 9} + hours{8} + minutes{15} + seconds{2} + milliseconds{117};
  EXPECT_EQ(tavrin::app::measurement_line(GetParam().data, at), "  [08:15:02.117] " + GetParam().fields);
}

// A trainer record with the fields that the line prints.
tavrin::TrainerMeasurements trainer(std::optional<std::int64_t> power, std::optional<double> speed,
                                    std::optional<double> cadence, std::optional<std::int64_t> heart_rate) {
  tavrin::TrainerMeasurements record;
  record.ts = 1;
  record.power = power;
  record.speed = speed;
  record.cadence = cadence;
  record.heartRate = heart_rate;
  return record;
}

// A missing field prints dashes while a zero prints as a number, so the formatter must test for
// presence and not for truth. Numbers are rounded to one decimal (32.456 gives 32.5, 180.04 gives
// 180.0), and one too wide for its column pushes the line out instead of being cut, as 12345 W
// does.
INSTANTIATE_TEST_SUITE_P(
    Maps, MeasurementLine,
    testing::Values(
        LineCase{"TrainerWithoutHeartRate", trainer(150, 32.456, 90.0, std::nullopt),
                 "power= 150 W  speed= 32.5 km/h  cadence= 90.0 rpm  hr= --  "},
        LineCase{"NothingPresent", trainer(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                 "power=  --   speed=   --    cadence=   --    hr= --  "},
        LineCase{"ZerosArePresent", trainer(0, 0.0, 0.0, 0),
                 "power=   0 W  speed=  0.0 km/h  cadence=  0.0 rpm  hr=  0 bpm"},
        LineCase{"WideNumbersInFull", trainer(12345, 1234.56, 180.04, 1205),
                 "power=12345 W  speed=1234.6 km/h  cadence=180.0 rpm  hr=1205 bpm"},
        LineCase{"HeartRateOnly", trainer(std::nullopt, std::nullopt, std::nullopt, 72),
                 "power=  --   speed=   --    cadence=   --    hr= 72 bpm"}),
    [](const auto& info) { return info.param.name; });

// ---- The test run through a manager on the simulated radio ----

// A power meter (taken as a trainer) that sends `count` values, one a
// second, and then falls silent with its link still up. It starts a while
// after the subscription, so that no value goes out before the test has
// registered its callback (the connection's own work runs in between).
class CountedPowerMeter : public sim::Peripheral {
 public:
  CountedPowerMeter(std::string address, int count)
      : Peripheral(std::move(address), "Counted Power", std::vector<std::string>{cycling_power::SERVICE_UUID}),
        count_(count) {}

  std::vector<std::string> services() const override { return {cycling_power::SERVICE_UUID}; }
  std::vector<std::string> characteristics() const override { return {cycling_power::MEASUREMENT_UUID}; }
  // Keeps the executor for on_subscribed, which dereferences loop_ and so depends on the
  // connection having come first.
  void on_connected(tavrin::net::any_io_executor loop) override { loop_ = std::move(loop); }
  void on_disconnected() override {
    // The peripheral may be disconnected without ever having been subscribed to, in which case
    // there is no task to cancel.
    if (stream_) stream_->cancel();
  }
  void on_subscribed(const std::string&) override {
    // The task holds only a weak reference, so a running stream does not keep the peripheral
    // alive. shared_from_this requires the meter to be owned by a shared_ptr, which is why the
    // tests create it with make_shared.
    std::weak_ptr<Peripheral> weak = shared_from_this();
    // The count is copied into the closure, so the loop can go on without touching the object;
    // only the notification needs it alive.
    stream_ =
        tavrin::runtime::Task::spawn(*loop_, "counted", [weak, count = count_](auto&) -> tavrin::net::awaitable<void> {
          // At the fixture's scale of 0.005 these 20 s last about 100 ms, and the one-second gap
          // below about 5 ms.
          co_await tavrin::runtime::sleep_for(tavrin::runtime::Seconds(20));
          for (int i = 0; i < count; ++i) {
            if (auto self = weak.lock()) {
              // Two flag bytes with no optional field set, then the power as a little-endian
              // 16-bit number: 0x0096 is 150.
              self->notify(cycling_power::MEASUREMENT_UUID, {0x00, 0x00, 0x96, 0x00});  // 150 W
            }
            co_await tavrin::runtime::sleep_for(tavrin::runtime::Seconds(1));
          }
        });
  }

 private:
  int count_;
  std::optional<tavrin::net::any_io_executor> loop_;
  std::shared_ptr<tavrin::runtime::Task> stream_;
};

constexpr const char* METER = "C0:FF:EE:00:01:01";

class SmokeTestRun : public testing::Test {
 protected:
  // Scan windows, the trainer set-up wait and the 60 s wait for
  // measurements all shrink two hundredfold.
  void SetUp() override { tavrin::runtime::set_time_scale(0.005); }
  void TearDown() override {
    // The manager goes first, while time is still short and before the directory that holds its
    // database is deleted.
    manager_.reset();
    tavrin::runtime::set_time_scale(1.0);
    fs::remove_all(dir_);
  }

  // Builds the fixture's manager and returns a reference that is valid until TearDown. The radio
  // is made inside a factory because it needs the executor that the manager passes in; the lambda
  // copies the list, so the peripherals outlive this call's argument.
  tavrin::ble::manager::BLEDeviceManager& manager_with(std::vector<std::shared_ptr<sim::Peripheral>> peripherals) {
    fs::create_directories(dir_);
    manager_ = std::make_unique<tavrin::ble::manager::BLEDeviceManager>(std::make_shared<tavrin::storage::DeviceStorage>(dir_ / "devices.db"),
                                                          [peripherals](tavrin::net::any_io_executor loop) {
                                                            auto radio = std::make_shared<sim::Radio>(loop);
                                                            for (const auto& peripheral : peripherals)
                                                              radio->add(peripheral);
                                                            return radio;
                                                          });
    return *manager_;
  }

  // The measurement lines between the banner and the closing blank line;
  // checks the frame around them.
  static std::vector<std::string> measurement_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Five lines are the least a finished run can print: a blank, three banner lines and the
    // closing blank, with no measurement between them. EXPECT does not stop the function, so the
    // return below guards the indexing.
    EXPECT_GE(lines.size(), 5u) << output;
    if (lines.size() < 5) return {};
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1].rfind("+-- Backend BLE smoke-test ---", 0), 0u);
    // The third banner line must be as long as the first, so that the box closes evenly.
    EXPECT_EQ(lines[3].size(), lines[1].size());
    // getline yields no extra entry for a final newline, so an empty last entry means that a blank
    // line was really printed.
    EXPECT_EQ(lines.back(), "");
    return {lines.begin() + 4, lines.end() - 1};
  }

  // The process id keeps test processes running at the same time out of each other's database.
  // Tests within one process reuse the path, which TearDown empties.
  fs::path dir_ = fs::temp_directory_path() / ("tavrin-smoke-" + std::to_string(::getpid()));
  std::unique_ptr<tavrin::ble::manager::BLEDeviceManager> manager_;
};

struct CountCase {
  int sent;
  bool passes;
  std::size_t printed;
};

class SmokeTestCounts : public SmokeTestRun, public testing::WithParamInterface<CountCase> {};

// Ten values are the boundary: 10 passes, while 9 fails although all nine were printed. In the
// short cases the meter stays connected and silent, so the run has to end by its own time limit.
// Client and controller must be gone after a pass and after a failure alike.
TEST_P(SmokeTestCounts, PassesOnTenMeasurementsAndAlwaysDisconnects) {
  auto& manager = manager_with({std::make_shared<CountedPowerMeter>(METER, GetParam().sent)});
  std::ostringstream out;
  EXPECT_EQ(tavrin::app::run_smoke_test(manager, std::string(METER), out), GetParam().passes);
  const auto lines = measurement_lines(out.str());
  EXPECT_EQ(lines.size(), GetParam().printed) << out.str();
  for (const auto& line : lines) EXPECT_NE(line.find("power= 150 W"), std::string::npos) << line;
  EXPECT_FALSE(manager.has_client(METER));
  EXPECT_FALSE(manager.has_controller(METER));
}

INSTANTIATE_TEST_SUITE_P(Sent, SmokeTestCounts,
                         testing::Values(CountCase{10, true, 10}, CountCase{9, false, 9}, CountCase{5, false, 5}));

TEST_F(SmokeTestRun, ScansForATrainerWhenGivenNoAddress) {
  // The strap is listed ahead of the meter, so a scan that took the first device of whatever kind
  // would not yield ten power lines.
  auto& manager = manager_with(
      {std::make_shared<sim::HrmStrap>("C0:FF:EE:00:01:02", "Strap"), std::make_shared<CountedPowerMeter>(METER, 10)});
  std::ostringstream out;
  EXPECT_TRUE(tavrin::app::run_smoke_test(manager, std::nullopt, out));
  EXPECT_EQ(measurement_lines(out.str()).size(), 10u);
}

TEST_F(SmokeTestRun, FindingNoTrainerFailsBeforeTheBanner) {
  auto& manager = manager_with({std::make_shared<sim::HrmStrap>("C0:FF:EE:00:01:02", "Strap")});
  std::ostringstream out;
  EXPECT_FALSE(tavrin::app::run_smoke_test(manager, std::nullopt, out));
  EXPECT_EQ(out.str(), "");
}

TEST_F(SmokeTestRun, AFailedConnectionEndsTheTestWithItsError) {
  // With no peripherals on the radio, the given address cannot be reached. The error has to leave
  // run_smoke_test as an exception, not as a false result, and before anything is printed.
  auto& manager = manager_with({});
  std::ostringstream out;
  EXPECT_THROW(tavrin::app::run_smoke_test(manager, std::string("AA:BB:CC:DD:EE:FF"), out), std::exception);
  EXPECT_EQ(out.str(), "");
}

}  // namespace

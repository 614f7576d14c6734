// The silent-link watchdog: a device that sends nothing is recycled through
// auto-reconnect; a streaming one, a link without a driver and a loop that
// was held up are not; with no link to watch, the loop does not wake for it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "ble/stack/sim/csc_sensor.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

const std::string STRAP = "C0:FF:EE:00:00:01";
const std::string CSC = "C0:FF:EE:00:00:03";
const std::string METER = "C0:FF:EE:00:00:06";

class WatchdogTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    start();
    strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
    sensor = add_peripheral(std::make_shared<ble::stack::sim::CscSensor>(CSC, "Cadence"));
    save(STRAP, "Strap", "hrm", 100, /*marked=*/true);
    save(CSC, "Cadence", "csc", 100, /*marked=*/true);
    connect(STRAP, DeviceType::hrm);
    connect(CSC, DeviceType::csc);
    EXPECT_TRUE(eventually([&] { return manager->last_data_age(STRAP) && manager->last_data_age(CSC); }));
  }

  // The strap's link stays up but carries nothing and answers no read.
  void hang_strap(bool hung = true) {
    on_loop([this, hung] {
      strap->set_hung(hung);
      return true;
    });
  }

  std::vector<std::string> recycled() const { return lines_starting("No data from "); }

  std::shared_ptr<ble::stack::sim::HrmStrap> strap;
  std::shared_ptr<ble::stack::sim::CscSensor> sensor;
};

TEST_F(WatchdogTest, ASilentStrapIsRecycledThroughAutoReconnectAndStreamsAgain) {
  auto meter = add_peripheral(std::make_shared<ble::stack::sim::PowerMeterPeripheral>(METER, "Meter"));
  connect(METER, DeviceType::power);  // a link without a driver: quiet by design
  manager->set_silent_link_reconnect_s(10.0);
  hang_strap();

  ASSERT_TRUE(eventually([&] { return !recycled().empty(); }));
  const auto line = recycled().front();
  std::smatch seconds;
  ASSERT_TRUE(std::regex_match(line, seconds, std::regex("No data from " + STRAP + " for (\\d+) s: reconnecting")))
      << line;
  EXPECT_GE(std::stoi(seconds[1]), 10);
  EXPECT_LE(std::stoi(seconds[1]), 12);

  // The device on the other side is fine: only the link was hung.
  hang_strap(false);
  auto heard = std::make_shared<std::atomic<int>>(0);
  manager->add_measurement_callback(STRAP, callback([heard](const Measurement&) { ++*heard; }));
  EXPECT_TRUE(eventually([&] { return logged("Auto-reconnect hrm: connected " + STRAP + " on pass 1"); }));
  EXPECT_TRUE(eventually([&] { return *heard >= 3 && manager->has_controller(STRAP); }));
  EXPECT_GE(lines_starting("Connected: " + STRAP).size(), 2u);
  // A recycle is not a drop the rider asked for, nor one the stack reported.
  EXPECT_TRUE(lines_starting("BLE disconnect detected").empty());

  for (const auto& other : recycled()) {
    EXPECT_EQ(other.find(CSC), std::string::npos) << other;
    EXPECT_EQ(other.find(METER), std::string::npos) << other;
  }
  EXPECT_TRUE(manager->has_client(CSC) && manager->has_client(METER));
  EXPECT_EQ(manager->last_data_age(METER), std::nullopt);
}

TEST_F(WatchdogTest, AtZeroItIsOffAndTheAgeJustGrows) {
  hang_strap();
  ASSERT_TRUE(eventually([&] { return manager->last_data_age(STRAP).value_or(0) > 30; }));
  EXPECT_TRUE(recycled().empty());
  EXPECT_TRUE(manager->has_controller(STRAP));
  EXPECT_LT(*manager->last_data_age(CSC), 5.0);

  // Switched on, it recycles at its next look.
  manager->set_silent_link_reconnect_s(10.0);
  EXPECT_TRUE(eventually([&] { return !recycled().empty(); }));
}

TEST_F(WatchdogTest, ALoopThatWasHeldUpIsNotASilentLink) {
  manager->set_silent_link_reconnect_s(10.0);
  // Thirty of the loop's seconds without a turn, twice: no device could be
  // heard meanwhile, yet each one streams.
  for (int i = 0; i < 2; ++i) {
    on_loop([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return true;
    });
    on_loop([] { return true; });
  }
  // Long enough for several looks after the hold-ups.
  const double from = runtime::loop_time();
  ASSERT_TRUE(eventually([&] { return runtime::loop_time() - from > 15; }));
  EXPECT_TRUE(recycled().empty());
  EXPECT_TRUE(manager->has_controller(STRAP) && manager->has_controller(CSC));
}

// How often the thread of this process named `name` has gone to sleep and
// been woken again: the kernel's count of its voluntary context switches.
std::uint64_t wakes_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no thread named " << name;
  return 0;
}

// How often the loop woke while `seconds` of its clock passed.
std::uint64_t loop_wakes_over(double seconds) {
  const auto before = wakes_of("ble-loop");
  const double from = runtime::loop_time();
  EXPECT_TRUE(eventually([&] { return runtime::loop_time() - from > seconds; }));
  return wakes_of("ble-loop") - before;
}

class IdleWatchdogTest : public ManagerTest {};

TEST_F(IdleWatchdogTest, WithNoLinkToWatchTheLoopDoesNotWake) {
  store->set_silent_link_reconnect_s(10.0);
  start();
  add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  ASSERT_TRUE(eventually([&] { return manager->bluetooth_probed(); }));
  EXPECT_EQ(loop_wakes_over(20), 0u);

  // A streaming strap wakes it every second: the count sees each wake.
  connect(STRAP, DeviceType::hrm);
  EXPECT_GE(loop_wakes_over(20), 10u);

  // Its last look finds nothing to watch, and it waits again.
  disconnect(STRAP);
  const double from = runtime::loop_time();
  ASSERT_TRUE(eventually([&] { return runtime::loop_time() - from > 3; }));
  EXPECT_EQ(loop_wakes_over(20), 0u);
}

}  // namespace
}  // namespace tavrin::testing

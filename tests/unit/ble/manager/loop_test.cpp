// The manager's loop, the call bridge, the adapter probe and the status
// readers.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "ble/manager/support.h"
#include "ble/stack/sim/hrm_strap.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

// Checks what the manager tells threads outside its loop. The probe cases set a discovery failure
// before the manager starts, then read the adapter status and error text that result. Two tests go
// on to change the radio through the loop and see whether the status follows. The others send
// coroutines through run(), which blocks the caller until a result, an exception or a time limit,
// and let reader threads work while the loop connects and disconnects.
struct ProbeCase {
  std::optional<std::string> failure;  // what the discovery fails with; none: it succeeds
  std::string status;
};

// The adapter's state in the words of the status answer.
std::string status_text(const ble::manager::BLEDeviceManager& manager) {
  // Read once into a copy, so the check and the dereference see the same value even if the loop
  // changes the status in between.
  const auto status = manager.bluetooth_status();
  return status ? ble::stack::radio_state_name(*status) : "unknown";
}

class ProbeTest : public ManagerTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, AdapterStatusFollowsTheProbesOutcome) {
  const auto& row = GetParam();
  // The failure is put in place during start-up, so that the probe already meets it.
  start([&](ble::stack::sim::Radio& r) { r.discovery_failure = row.failure; });
  ASSERT_TRUE(eventually([&] { return manager->bluetooth_probed(); }));
  EXPECT_EQ(status_text(*manager), row.status);
  // The text is kept as received, not lower-cased.
  EXPECT_EQ(manager->last_ble_error(), row.failure);
  if (row.failure) {
    EXPECT_TRUE(logged("Bluetooth probe failed: " + *row.failure));
  }
  // Polled, because the line may be written shortly after bluetooth_probed() turns true.
  EXPECT_TRUE(eventually([&] { return logged("Bluetooth status after probe: " + row.status); }));
}

// Phrases are matched without regard to case, as "POWERED OFF" and "Access Denied by policy" show.
// A failure with none of the known phrases, such as "No Bluetooth adapter found", gives "error"
// and not "off".
INSTANTIATE_TEST_SUITE_P(Phrases, ProbeTest,
                         ::testing::Values(ProbeCase{std::nullopt, "on"},
                                           ProbeCase{"Bluetooth adapter is POWERED OFF", "off"},
                                           ProbeCase{"Radio not turned on", "off"},
                                           ProbeCase{"Bluetooth device not available", "off"},
                                           ProbeCase{"Adapter not enabled", "off"},
                                           ProbeCase{"Access Denied by policy", "off"},
                                           ProbeCase{"Bluetooth is off", "off"},
                                           ProbeCase{"No Bluetooth adapter found", "error"}));

TEST_F(ManagerTest, StatusIsUnknownUntilTheProbeEndsAndLaterFailuresLeaveIt) {
  // At full time the probe listens for half a second: long enough to look.
  runtime::set_time_scale(1.0);
  start();
  // This and the next two checks must run before the probe ends, which is why the clock was slowed
  // to full time first.
  EXPECT_EQ(status_text(*manager), "unknown");
  EXPECT_FALSE(manager->bluetooth_probed());
  EXPECT_EQ(manager->last_ble_error(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return manager->bluetooth_probed(); }));
  // Back to the fast clock, or the scan below would run in real seconds.
  runtime::set_time_scale(TIME_SCALE);

  on_loop([this] {
    radio->discovery_failure = "Bluetooth adapter is powered off";
    return true;
  });
  EXPECT_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_all_devices(); }), std::runtime_error);
  // The failed scan's text would read as "off" if a probe had met it, but a scan's failure does
  // not alter the status or the stored error.
  EXPECT_EQ(status_text(*manager), "on");
  EXPECT_EQ(manager->last_ble_error(), std::nullopt);
}

TEST_F(ManagerTest, AfterTheProbeTheStatusFollowsTheRadioAndTellsEachChange) {
  start();
  ASSERT_TRUE(eventually([&] { return manager->bluetooth_probed(); }));
  // Shared with the callback, which the manager may still hold after this test body has returned.
  auto told = std::make_shared<std::atomic<int>>(0);
  // Registered after the probe has ended, so the count reflects only the power changes made below.
  manager->on_bluetooth_change([told] { ++*told; });
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>("C0:FF:EE:00:00:01", "Strap"));
  connect("C0:FF:EE:00:00:01", DeviceType::hrm);

  on_loop([this] {
    radio->set_powered(false);
    return true;
  });
  EXPECT_TRUE(eventually([&] { return *told == 1; }));
  EXPECT_EQ(status_text(*manager), "off");
  EXPECT_EQ(manager->last_ble_error(), std::string(ble::stack::sim::Radio::POWERED_OFF));
  // Powering off ends every link.
  EXPECT_TRUE(eventually([&] { return logged("BLE disconnect detected: C0:FF:EE:00:00:01 (type=hrm)"); }));
  EXPECT_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_all_devices(1.0); }), std::runtime_error);

  on_loop([this] {
    radio->set_powered(true);
    radio->set_powered(true);  // no change, nothing to tell
    return true;
  });
  EXPECT_TRUE(eventually([&] { return *told == 2; }));
  EXPECT_EQ(status_text(*manager), "on");
  EXPECT_EQ(manager->last_ble_error(), std::nullopt);
  EXPECT_TRUE(logged("Bluetooth is off: " + std::string(ble::stack::sim::Radio::POWERED_OFF)));
  EXPECT_TRUE(logged("Bluetooth is on"));
  // One more turn of the loop gives a notice wrongly sent for the repeated power-on time to arrive
  // before the final count.
  on_loop([] { return true; });
  EXPECT_EQ(*told, 2);
}

TEST_F(ManagerTest, RunBlePassesResultsAndFailuresUnchanged) {
  start();
  EXPECT_EQ(run<int>([]() -> net::awaitable<int> { co_return 42; }), 42);
  try {
    run([]() -> net::awaitable<void> {
      // Suspends first, so the exception is thrown from a resumed coroutine and not during its
      // first step.
      co_await runtime::sleep_for(runtime::Seconds(0.01));
      throw std::runtime_error("trainer said no");
    });
    FAIL() << "the failure did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "trainer said no");
  }
  // An operation's own failure must not be reported as a timeout.
  EXPECT_TRUE(lines_starting("BLE operation timed out").empty());
}

TEST_F(ManagerTest, RunBleTimeoutCancelsTheOperationAtItsSuspensionPoint) {
  start();
  // Both flags are shared because the coroutine may outlive the call to run(), which returns to
  // the test as soon as the limit passes.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto cleaned_up = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(run(
                   [started, cleaned_up]() -> net::awaitable<void> {
                     struct CleanUp {
                       std::shared_ptr<std::atomic<bool>> flag;
                       // Runs when the coroutine is unwound or destroyed at its sleep, which is
                       // how the test sees that the cancel reached it.
                       ~CleanUp() { *flag = true; }
                     } clean_up{cleaned_up};
                     *started = true;
                     co_await runtime::sleep_for(runtime::Seconds(3600));
                   },
                   0.3),
               runtime::Timeout);
  EXPECT_TRUE(logged("BLE operation timed out after 0.3s; cancelling coroutine"));
  // An operation that had not begun by then never begins.
  EXPECT_TRUE(eventually([&] { return cleaned_up->load() == started->load(); }));
}

TEST_F(ManagerTest, RunBleReportsACancelledOperationAsCancelled) {
  start();
  // With no co_await or co_return this lambda is an ordinary function, so it throws when called,
  // before any awaitable exists. The caller must still receive Cancelled.
  EXPECT_THROW(run([]() -> net::awaitable<void> { throw runtime::Cancelled(); }), runtime::Cancelled);
}

// Request threads read while the loop writes: every reader takes its copy
// under the manager's lock, so this runs clean under the sanitizers.
TEST_F(ManagerTest, ReadersOnOtherThreadsSeeConsistentCopiesWhileTheLoopWrites) {
  start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // A device may disconnect between this list and the questions below, so both must cope
        // with an id that is no longer connected.
        for (const auto& id : manager->connected_device_ids()) {
          (void)manager->has_controller(id);
          (void)manager->get_measurements(id);
        }
        // Attempts are counted from 1, so a reader must not catch an entry with 0.
        for (const auto& status : manager->get_reconnect_statuses()) EXPECT_GE(status.attempt, 1);
        (void)manager->bluetooth_status();
      }
    });
  }
  // No such peripheral is added to the radio, so reconnecting has a marked device to try but
  // cannot reach it.
  save("C0:FF:EE:00:00:99", "Gone Trainer", "trainer", 100, true);
  // Each round connects and drops the fake trainer and restarts reconnecting in both states, so
  // the data behind all the readers' calls keeps changing.
  for (int round = 0; round < 5; ++round) {
    run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
    run([this] { return manager->restart_reconnect_for_type(DeviceType::trainer, 0.0); });
    run([this] { return manager->disconnect_device(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID); });
    run([this] { return manager->restart_reconnect_for_type(DeviceType::trainer, 0.0); });
  }
  run([this] { return manager->cancel_reconnects(std::nullopt, std::nullopt, true); });
  stop = true;
  // The threads use stop and the manager by reference, and destroying a std::thread that was not
  // joined ends the program.
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace tavrin::testing

// Connecting, disconnecting, link drops and the auto-reconnect that follows
// them.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "ble/stack/sim/csc_sensor.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/hrm_strap.h"
#include "storage/sqlite.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

// Several expected log lines spell these addresses out, and some prefix filters rely on their
// leading C0, so a changed value here has to be changed in those strings too.
const std::string STRAP = "C0:FF:EE:00:00:01";
const std::string TRAINER = "C0:FF:EE:00:00:04";
const std::string TRAINER_B = "C0:FF:EE:00:00:14";
const std::string CSC = "C0:FF:EE:00:00:03";
const std::string FAKE_TRAINER = ble::manager::BLEDeviceManager::FAKE_TRAINER_ID;

// Seconds from now to the status's next attempt.
double seconds_to_next_attempt(const ble::manager::ReconnectStatus& status) {
  // A status with no next attempt counts as time 0, so the result is far below zero and fails the
  // lower bounds the tests set, instead of passing by accident.
  return status.next_attempt_at.value_or(0.0) - runtime::wall_time();
}

// The helpers wrap the manager's coroutines and the peripherals' state for the test thread: run
// drives a coroutine to its end and hands back its result or exception, on_loop does the same for
// a plain function on the event loop.
class ConnectionsTest : public ManagerTest {
 protected:
  void SetUp() override {
    // An override does not run the base SetUp by itself, so it is called here, ahead of start().
    ManagerTest::SetUp();
    start();
  }

  std::optional<DeviceType> type_of(const std::string& id) {
    // The look-up is a plain function; wrapping it in a coroutine makes it run where run executes
    // it and not on the test thread. The captures live in the lambda object, not in the
    // coroutine's frame, so the closure has to outlive the coroutine.
    return run<std::optional<DeviceType>>([this, id]() -> net::awaitable<std::optional<DeviceType>> {
      co_return manager->_device_type_for_id(id);
    });
  }
  std::optional<std::string> connected_of_type(DeviceType type) {
    return run<std::optional<std::string>>([this, type]() -> net::awaitable<std::optional<std::string>> {
      co_return manager->_connected_device_of_type(type);
    });
  }
  bool linked(const std::shared_ptr<ble::stack::sim::Peripheral>& p) {
    // Asks the peripheral's own side of the link, so a test can tell a link that was really closed
    // from one the manager merely forgot.
    return on_loop([p] { return p->connected(); });
  }
  void restart(DeviceType type) {
    // The 0.0 is the pause before pass 1, so the first attempt comes at once and the first logged
    // wait is the 2 s one before pass 2. A dropped link, by contrast, waits before pass 1 as well.
    run([this, type] { return manager->restart_reconnect_for_type(type, 0.0); });
  }
  // Two nullopts, for the ids and for the type, select all back-offs. An engaged but empty set of
  // ids is something else: it selects none.
  void cancel_all() { run([this] { return manager->cancel_reconnects(std::nullopt, std::nullopt, true); }); }
  // A device whose connects all fail, which keeps a back-off going from pass to pass until it is
  // cancelled. It serves for straps and sensors too, because the type that is tried comes from the
  // saved row and not from the offered service.
  std::shared_ptr<ScriptedPeripheral> refusing(const std::string& address) {
    auto device = std::make_shared<ScriptedPeripheral>(address, "Refuser", std::vector<std::string>{FTMS_SERVICE});
    device->refuse_connections = true;
    return add_peripheral(device);
  }
};

TEST_F(ConnectionsTest, AConnectionRecordsTheDeviceAndASecondConnectChangesNothing) {
  add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  connect(STRAP, DeviceType::hrm);
  EXPECT_TRUE(manager->has_client(STRAP));
  ASSERT_TRUE(manager->has_controller(STRAP));
  // The manager has no name for an address it was simply told to connect to, and the peripheral's
  // own "Strap" is not picked up. Rows are saved behind the connect, so the check goes through
  // written(), which lets pending writes land first.
  EXPECT_EQ(written().get_device(STRAP, "hrm")->name, "Unknown Device");
  for (const char* line : {"Connecting to C0:FF:EE:00:00:01 (type=hrm)...", "Connected: C0:FF:EE:00:00:01",
                           "HeartRateMonitor ready for C0:FF:EE:00:00:01"})
    EXPECT_TRUE(logged(line)) << line;

  // Comparing the pointer afterwards shows that the second connect built no new driver;
  // has_controller alone would also be true for a replacement.
  const auto driver = manager->controller(STRAP);
  // Asks for another type on purpose: if the short cut were missed, or taken after the type was
  // recorded, the strap would now be listed as a trainer.
  connect(STRAP, DeviceType::trainer);
  EXPECT_TRUE(logged("Already connected: " + STRAP));
  EXPECT_EQ(manager->controller(STRAP), driver);
  EXPECT_EQ(type_of(STRAP), DeviceType::hrm);
  EXPECT_EQ(connected_of_type(DeviceType::hrm), STRAP);
  EXPECT_EQ(connected_of_type(DeviceType::trainer), std::nullopt);
}

TEST_F(ConnectionsTest, SimulatedDevicesConnectUnderTheCallersTypeAndKeepTheirRow) {
  // The type is wrong for this device on purpose. The connection is recorded as hrm, as the caller
  // said, while the stored row stays under "trainer".
  connect(FAKE_TRAINER, DeviceType::hrm);
  EXPECT_TRUE(manager->has_controller(FAKE_TRAINER));
  EXPECT_EQ(type_of(FAKE_TRAINER), DeviceType::hrm);
  EXPECT_TRUE(written().get_device(FAKE_TRAINER, "trainer"));
  EXPECT_FALSE(store->get_device(FAKE_TRAINER, "hrm"));
  connect(FAKE_TRAINER, DeviceType::trainer);
  EXPECT_TRUE(logged("Already connected: fake-trainer"));

  disconnect(FAKE_TRAINER);
  EXPECT_FALSE(manager->has_controller(FAKE_TRAINER));
  EXPECT_TRUE(logged("Disconnected: fake-trainer"));
  EXPECT_EQ(type_of(FAKE_TRAINER), DeviceType::trainer);  // from the store, once nothing is recorded
}

// The type is used twice, for the saved row and, parsed, for the connect. The driver is the name
// expected in the "Failed to set up" log line.
struct SetupFailureCase {
  std::string type;
  std::vector<std::string> services;
  std::string driver;
};

class SetupFailureTest : public ConnectionsTest, public ::testing::WithParamInterface<SetupFailureCase> {};

// A device that connects but whose driver cannot start is not left half
// connected: the link closes and nothing counts it as connected, so neither
// a later connect nor the auto-reconnect is fooled.
TEST_P(SetupFailureTest, AFailedSetUpIsUndone) {
  const auto& row = GetParam();
  auto device = add_peripheral(std::make_shared<ScriptedPeripheral>(TRAINER, "Odd", row.services));
  // The mark gives the later checks their meaning: an unmarked device would get no back-off even
  // if its closed link were mistaken for a drop.
  save(TRAINER, "Odd", row.type, 100, /*marked=*/true);
  std::string message;
  try {
    connect(TRAINER, *parse_device_type(row.type));
    // FAIL() leaves the test at once, so the checks below do not run with an empty message.
    FAIL() << "the set-up succeeded";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The log line has to carry the same text as the exception the caller gets.
  EXPECT_TRUE(logged("Failed to set up " + row.driver + " for " + TRAINER + ": " + message));
  EXPECT_FALSE(manager->has_client(TRAINER));
  EXPECT_FALSE(manager->has_controller(TRAINER));
  EXPECT_FALSE(linked(device));
  EXPECT_EQ(connected_of_type(*parse_device_type(row.type)), std::nullopt);
  // The closed link reaches the drop handler as an intentional one.
  on_loop([] { return true; });
  // The round trip through the loop comes first so that a queued report of the closed link has
  // been handled; without it these two checks could pass merely by being early.
  EXPECT_TRUE(lines_starting("BLE disconnect detected").empty());
  EXPECT_TRUE(manager->get_reconnect_statuses().empty());
  // A device wrongly left as connected would take the short cut here, neither throwing nor logging
  // a second "Connecting to" line, and the count would stay at 1.
  EXPECT_THROW(connect(TRAINER, *parse_device_type(row.type)), std::runtime_error);
  EXPECT_EQ(lines_starting("Connecting to " + TRAINER).size(), 2u);
}

// The trainer offers no service at all; the strap and the sensor offer theirs but list no
// characteristics. In all three cases the link comes up and the driver's start is what fails.
INSTANTIATE_TEST_SUITE_P(Drivers, SetupFailureTest,
                         ::testing::Values(SetupFailureCase{"trainer", {}, "TrainerController"},
                                           SetupFailureCase{"hrm", {HRM_SERVICE}, "HeartRateMonitor"},
                                           SetupFailureCase{"csc", {CSC_SERVICE}, "SpeedCadenceSensor"}));

// The trainer's set-up waits 2 s, where a caller that gives up, or a scan
// that needs the radio, cancels it. The link must not stay up without a
// driver: it would count as connected and every later connect would take
// the short cut.
enum class Canceller { caller_gives_up, scan_stops_reconnect };

class CancelledSetUpTest : public ConnectionsTest, public ::testing::WithParamInterface<Canceller> {};

TEST_P(CancelledSetUpTest, IsUndoneAndTheDeviceCanConnectAgain) {
  auto trainer = add_peripheral(std::make_shared<ble::stack::sim::FtmsTrainer>(TRAINER, "Trainer"));
  runtime::set_time_scale(0.1);  // a set-up of 200 ms
  if (GetParam() == Canceller::caller_gives_up) {
    // The limit of 0.05 runs out well before the 200 ms set-up is over, so run throws Timeout
    // while the connect is still waiting inside it.
    EXPECT_THROW(run([this] { return manager->connect_device(TRAINER, DeviceType::trainer); }, 0.05), runtime::Timeout);
  } else {
    save(TRAINER, "Trainer", "trainer", 100, true);
    restart(DeviceType::trainer);
    // The client is recorded as soon as the link is up, before the driver is ready. Waiting for it
    // makes the scan land in the middle of the set-up and not before the connect.
    ASSERT_TRUE(eventually([&] { return manager->has_client(TRAINER); }));
    // The scan looks for straps, yet it stops the trainer's reconnect as well, since both need the
    // one radio.
    run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::hrm, 0.1); });
    EXPECT_TRUE(logged("Auto-reconnect trainer: cancelled"));
    // Left running, the resumed back-off could link the trainer again while the checks below
    // expect it to be down.
    cancel_all();  // the back-off the scan paused, resumed
  }
  // The undo may still be going on when the caller already has its timeout, so the closed link is
  // waited for before the manager's records are checked.
  EXPECT_TRUE(eventually([&] { return !linked(trainer); }));
  EXPECT_FALSE(manager->has_client(TRAINER));
  EXPECT_EQ(connected_of_type(DeviceType::trainer), std::nullopt);
  // A cancelled set-up is not reported as a failed one.
  EXPECT_TRUE(lines_starting("Failed to set up").empty());

  // Back to the faster scale, so that the full set-up of the second connect does not take 200 ms.
  runtime::set_time_scale(TIME_SCALE);
  connect(TRAINER, DeviceType::trainer);
  EXPECT_TRUE(manager->has_controller(TRAINER));
  // The connect must have gone the whole way; the short cut would mean that a trace of the
  // cancelled one had survived.
  EXPECT_FALSE(logged("Already connected: " + TRAINER));
}

INSTANTIATE_TEST_SUITE_P(Cancellers, CancelledSetUpTest,
                         ::testing::Values(Canceller::caller_gives_up, Canceller::scan_stops_reconnect));

TEST_F(ConnectionsTest, ADisconnectIsNotADrop) {
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  save(STRAP, "Strap", "hrm", 100, /*marked=*/true);
  connect(STRAP, DeviceType::hrm);
  disconnect(STRAP);
  EXPECT_TRUE(logged("Disconnected: " + STRAP));
  EXPECT_FALSE(manager->has_client(STRAP));
  EXPECT_FALSE(manager->has_controller(STRAP));
  EXPECT_FALSE(linked(strap));
  on_loop([] { return true; });  // the stack's report of the closed link
  EXPECT_TRUE(lines_starting("BLE disconnect detected").empty());
  // The strap is marked, so a disconnect taken for a drop would show up here as a back-off status.
  EXPECT_TRUE(manager->get_reconnect_statuses().empty());

  // Disconnecting an id that was never connected neither throws nor logs.
  disconnect("AA:AA:AA:AA:AA:AA");
  EXPECT_FALSE(logged("Disconnected: AA:AA:AA:AA:AA:AA"));
}

TEST_F(ConnectionsTest, ADroppedMarkedDeviceReconnectsAfterTwoSecondsAndStreamsAgain) {
  runtime::set_time_scale(0.1);  // a 200 ms pause, long enough to read the status
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  save(STRAP, "Strap", "hrm", 100, /*marked=*/true);
  std::atomic<int> received{0};
  // The callback runs on the loop and holds a reference to the local counter, hence the atomic and
  // the manager's reset at the end: the fixture's manager would otherwise outlive the counter.
  // Registered by id before the connect, it has to survive the drop as well.
  manager->add_measurement_callback(STRAP, callback([&](const Measurement&) { ++received; }));
  connect(STRAP, DeviceType::hrm);

  // The link is dropped from the loop, where the stack works, and from the peripheral's side, so
  // the manager sees a loss it did not ask for.
  on_loop([strap] {
    strap->drop_link();
    return true;
  });
  std::optional<ble::manager::ReconnectStatus> status;
  ASSERT_TRUE(eventually([&] {
    // The status is copied out while it exists; it is removed once the strap is back.
    status = manager->get_reconnect_status(STRAP);
    return status.has_value();
  }));
  EXPECT_TRUE(logged("BLE disconnect detected: " + STRAP + " (type=hrm)"));
  EXPECT_EQ(status->state, ble::manager::ReconnectState::waiting);
  // The attempt is the number of the pass being waited for, not of passes already made, so it is 1
  // before anything has been tried.
  EXPECT_EQ(status->attempt, 1);
  // The bounds are in unscaled seconds: the pause reads as up to 2.0 although it takes 200 ms
  // here. The lower bound allows for the time that polling for the status took.
  EXPECT_GT(seconds_to_next_attempt(*status), 1.0);
  EXPECT_LE(seconds_to_next_attempt(*status), 2.0);
  EXPECT_TRUE(eventually([&] { return logged("Auto-reconnect hrm: waiting 2s before pass 1"); }));

  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect hrm: connected " + STRAP + " on pass 1"); }));
  EXPECT_TRUE(manager->has_controller(STRAP));
  // The status goes a moment after the success is logged, so its absence is waited for.
  EXPECT_TRUE(eventually([&] { return manager->get_reconnect_statuses().empty(); }));
  // Counted after the reconnect, so a higher number can only come from the new link.
  const int before = received;
  EXPECT_TRUE(eventually([&] { return received > before; }));
  manager.reset();  // before the counter goes
}

TEST_F(ConnectionsTest, OneDevicePerTypeDisconnectsTheOthersOfTheType) {
  add_peripheral(std::make_shared<ble::stack::sim::FtmsTrainer>(TRAINER, "Trainer"));
  connect(TRAINER, DeviceType::trainer);
  connect(FAKE_TRAINER, DeviceType::trainer);
  connect(ble::manager::BLEDeviceManager::FAKE_HRM_ID, DeviceType::hrm);
  // The second argument is the id to spare. With TRAINER spared the simulated trainer goes; with
  // nullopt, in the later call, the remaining trainer goes too. The heart rate monitor is of
  // another type and stays through both.
  run([this] { return manager->disconnect_devices_of_type(DeviceType::trainer, TRAINER); });
  EXPECT_FALSE(manager->has_controller(FAKE_TRAINER));
  EXPECT_TRUE(manager->has_controller(TRAINER));
  EXPECT_TRUE(manager->has_controller(ble::manager::BLEDeviceManager::FAKE_HRM_ID));
  run([this] { return manager->disconnect_devices_of_type(DeviceType::trainer, std::nullopt); });
  EXPECT_EQ(manager->connected_device_ids(), std::vector<std::string>{ble::manager::BLEDeviceManager::FAKE_HRM_ID});
}

// A connected strap and trainer, the simulated trainer, a dropped device in
// its back-off and a running scan: shutting down leaves nothing behind.
TEST_F(ConnectionsTest, ShuttingDownLetsGoOfEveryLinkScanAndReconnect) {
  runtime::set_time_scale(1.0);  // the drop's 2 s pause and the scan outlast the shutdown
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  auto trainer = add_peripheral(std::make_shared<ble::stack::sim::FtmsTrainer>(TRAINER, "Trainer"));
  auto cadence = add_peripheral(std::make_shared<ble::stack::sim::CscSensor>(CSC, "Cadence"));
  save(CSC, "Cadence", "csc", 100, /*marked=*/true);
  connect(STRAP, DeviceType::hrm);
  connect(TRAINER, DeviceType::trainer);
  connect(FAKE_TRAINER, DeviceType::trainer);
  connect(CSC, DeviceType::csc);
  on_loop([cadence] {
    cadence->drop_link();
    return true;
  });
  ASSERT_TRUE(eventually([&] { return manager->get_reconnect_status(CSC).has_value(); }));
  // run blocks until the scan ends, so the scan gets a thread of its own and the test thread stays
  // free to call shut_down. The scan has to end with an exception, not with a short list of
  // devices.
  std::thread scan([this] {
    EXPECT_ANY_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::power, 5.0); }));
  });
  // Waiting for the log line makes sure that shut_down finds a scan under way. By then the scan
  // has also paused the cadence sensor's back-off, so shutting down must not let that one resume.
  ASSERT_TRUE(eventually([&] { return logged("Scanning for power (timeout=5.0s)..."); }));

  run([this] { return manager->shut_down(); });
  scan.join();
  EXPECT_TRUE(logged("Scan cancelled for shutdown"));
  EXPECT_TRUE(manager->connected_device_ids().empty());
  EXPECT_FALSE(linked(strap));
  EXPECT_FALSE(linked(trainer));
  EXPECT_TRUE(manager->get_reconnect_statuses().empty());
  on_loop([] { return true; });  // the stack's reports of the closed links
  // The address is part of the prefix because the cadence sensor did drop and rightly has such a
  // line.
  EXPECT_TRUE(lines_starting("BLE disconnect detected: " + STRAP).empty());
}

// ---- Auto-reconnect ----

TEST_F(ConnectionsTest, EachPassTriesTheMarkedDevicesInStoreOrderWithGrowingPauses) {
  refusing(TRAINER);
  refusing(TRAINER_B);
  // The numbers are last-connected times, and the store lists the latest first: A (200) comes
  // before B (100) although B is saved after it. The unmarked device has the latest time, 300, so
  // it would be tried first if the mark were ignored.
  save(TRAINER, "A", "trainer", 200, true);
  save(TRAINER_B, "B", "trainer", 100, true);
  save("C0:FF:EE:00:00:24", "Unmarked", "trainer", 300, false);
  restart(DeviceType::trainer);

  // Pass 4 pauses 15 s (150 ms here): time enough to read the statuses.
  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: waiting 15s before pass 4"); }));
  // Taken before cancelling, which clears the statuses.
  const auto statuses = manager->get_reconnect_statuses();
  cancel_all();

  // Two devices are marked but there is one status: during a pause the back-off of a type is shown
  // under the first device of the coming pass.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].id, TRAINER);
  EXPECT_EQ(statuses[0].state, ble::manager::ReconnectState::waiting);
  EXPECT_EQ(statuses[0].attempt, 4);
  // Its failure of pass 3 went with its status when B was tried.
  EXPECT_EQ(statuses[0].last_error, std::nullopt);
  EXPECT_GT(seconds_to_next_attempt(statuses[0]), 13.0);

  const auto refused = [](const std::string& id, int pass) {
    return "Auto-reconnect trainer: " + id + " failed on pass " + std::to_string(pass) + ": Connection to " + id +
           " was refused";
  };
  // Filtering on the start of an address picks the failure lines and leaves out "waiting" and
  // "cancelled". Three passes over two devices make six lines, A before B in each, and none for
  // the unmarked device.
  EXPECT_EQ(lines_starting("Auto-reconnect trainer: C0"),
            (std::vector<std::string>{refused(TRAINER, 1), refused(TRAINER_B, 1), refused(TRAINER, 2),
                                      refused(TRAINER_B, 2), refused(TRAINER, 3), refused(TRAINER_B, 3)}));
  // The pauses grow from 2 s to 5 s to 15 s. There is none before pass 1, because the restart
  // asked for a pause of 0.
  EXPECT_EQ(lines_starting("Auto-reconnect trainer: waiting"),
            (std::vector<std::string>{"Auto-reconnect trainer: waiting 2s before pass 2",
                                      "Auto-reconnect trainer: waiting 5s before pass 3",
                                      "Auto-reconnect trainer: waiting 15s before pass 4"}));
  EXPECT_TRUE(logged("Auto-reconnect trainer: cancelled"));
  EXPECT_TRUE(manager->get_reconnect_statuses().empty());
}

TEST_F(ConnectionsTest, StartUpConnectsAMarkedTrainerAtOnce) {
  add_peripheral(std::make_shared<ble::stack::sim::FtmsTrainer>(TRAINER, "Trainer"));
  save(TRAINER, "Trainer", "trainer", 100, true);
  // Called directly and not through run: it starts the work and returns, so the result has to be
  // waited for.
  manager->_reconnect_saved_devices_background();
  ASSERT_TRUE(eventually([&] { return manager->has_controller(TRAINER); }));
  EXPECT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: connected " + TRAINER + " on pass 1"); }));
  EXPECT_TRUE(lines_starting("Auto-reconnect trainer: waiting").empty());
}

// Another process holds the store's file: the connect waits for its row to
// be saved, and the loop goes on meanwhile, streaming and answering calls.
// The row goes to the store behind the connect: neither the connect nor the
// loop waits for the file, and the row lands once the file is free.
TEST_F(ConnectionsTest, ALockedStoreHoldsUpNeitherTheConnectNorTheLoop) {
  add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
  // Shared with the callback by value, so the counter lives as long as the callback does and the
  // manager need not be reset before the test ends.
  auto streamed = std::make_shared<std::atomic<int>>(0);
  manager->add_measurement_callback(FAKE_TRAINER, callback([streamed](const Measurement&) { ++*streamed; }));

  // Lets the simulated trainer's row land before the file is locked; otherwise it could still be
  // queued and the backlog below would not be the strap's one row.
  written();
  storage::sqlite::Connection holder(dir / "devices.db", std::chrono::milliseconds(0));
  // SQLite lets no other connection write to the file until this transaction ends.
  holder.execute("BEGIN EXCLUSIVE");
  connect(STRAP, DeviceType::hrm);
  EXPECT_TRUE(logged("Connected: " + STRAP));
  const int before = *streamed;
  // The simulated trainer's records are produced on the loop, so three more of them show that the
  // loop is not stuck on the file.
  EXPECT_TRUE(eventually([&] { return *streamed >= before + 3; }));
  EXPECT_EQ(type_of(STRAP), DeviceType::hrm);
  EXPECT_TRUE(manager->has_controller(STRAP));
  // The view already shows the new row while its write is still queued. written() would be wrong
  // here, since it waits for a write that cannot finish before the lock is released.
  EXPECT_EQ(store->view()->device(STRAP, "hrm")->name, "Unknown Device");
  EXPECT_EQ(store->backlog().pending_writes, 1u);
  // Ends the lock without having changed anything, so the queued write can go through.
  holder.execute("ROLLBACK");

  EXPECT_EQ(written().get_device(STRAP, "hrm")->name, "Unknown Device");
  EXPECT_EQ(store->backlog().pending_writes, 0u);
}

// Marks that another process writes reach the back-off at its next pass.
TEST_F(ConnectionsTest, AMarkWrittenByAnotherProcessIsTriedAtTheNextPass) {
  refusing(TRAINER);
  refusing(TRAINER_B);
  save(TRAINER, "Marked here", "trainer", 100, true);
  restart(DeviceType::trainer);
  // The first failure proves that the back-off was already running before the other mark is
  // written, so the new device can only come from a later look at the store.
  ASSERT_TRUE(eventually([&] { return !lines_starting("Auto-reconnect trainer: " + TRAINER + " failed").empty(); }));

  // A second storage object on the same file plays the other process: its write goes past the
  // manager's own store, which has to notice it in the file.
  const storage::DeviceStorage other(dir / "devices.db");
  other.save_device({.id = TRAINER_B, .name = "Marked elsewhere", .type = "trainer",
                     .settings = Json{{"auto_connect", true}}, .last_connected = 200});
  EXPECT_TRUE(eventually([&] { return !lines_starting("Auto-reconnect trainer: " + TRAINER_B + " failed").empty(); }));
  cancel_all();
}

TEST_F(ConnectionsTest, ASetUpThatAlwaysFailsIsRetriedEveryPassWithItsMessage) {
  add_peripheral(std::make_shared<ScriptedPeripheral>(TRAINER, "Odd", std::vector<std::string>{FTMS_SERVICE}));
  save(TRAINER, "Odd", "trainer", 100, true);
  restart(DeviceType::trainer);
  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: waiting 5s before pass 3"); }));
  // With a single marked device the error of the last pass is still there during the pause; no
  // other device's attempt has replaced it. Two passes have failed by now and the third is
  // awaited, hence two log lines and attempt 3.
  const auto status = manager->get_reconnect_status(TRAINER);
  cancel_all();
  const auto failures = lines_starting("Failed to set up TrainerController for " + TRAINER + ": ");
  ASSERT_EQ(failures.size(), 2u);
  ASSERT_TRUE(status);
  // The first colon followed by a space is the one after the address, whose own colons have no
  // space behind them. What follows is the bare message, which is how the status carries it.
  const std::string message = failures[0].substr(failures[0].find(": ") + 2);
  EXPECT_EQ(status->last_error, message);
  EXPECT_EQ(status->attempt, 3);
}

// An FTMS trainer whose link drops at its first read, which the set-up makes
// for the capabilities: the set-up goes on with the protocol's defaults on a
// link that is gone.
class TrainerDroppingAtFirstRead : public ble::stack::sim::FtmsTrainer {
 public:
  using FtmsTrainer::FtmsTrainer;
  // The argument is taken by value so that the coroutine's frame owns it, whatever the caller does
  // with its string.
  net::awaitable<ble::stack::Bytes> on_read(std::string characteristic) override {
    if (!dropped_) {
      // Set before the link goes, so the next connection's reads pass through to the ordinary
      // trainer.
      dropped_ = true;
      drop_link();
      throw std::runtime_error("Not connected to " + address());
    }
    co_return co_await FtmsTrainer::on_read(std::move(characteristic));
  }

 private:
  // Belongs to the peripheral and not to a connection: it stays set over a reconnect, so just the
  // first link is lost.
  bool dropped_ = false;
};

TEST_F(ConnectionsTest, ALinkLostDuringTheSetUpFailsThePassAndTheNextOneConnects) {
  add_peripheral(std::make_shared<TrainerDroppingAtFirstRead>(TRAINER, "Trainer"));
  save(TRAINER, "Trainer", "trainer", 100, true);
  restart(DeviceType::trainer);
  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: connected " + TRAINER + " on pass 2"); }));
  // Exactly one failure: pass 1 must not be logged as connected, although its link did come up.
  EXPECT_EQ(lines_starting("Auto-reconnect trainer: C0"),
            (std::vector<std::string>{"Auto-reconnect trainer: " + TRAINER + " failed on pass 1: Not connected to " +
                                      TRAINER}));
  EXPECT_TRUE(manager->has_controller(TRAINER));
  EXPECT_EQ(connected_of_type(DeviceType::trainer), TRAINER);
}

TEST_F(ConnectionsTest, AConnectWhoseLinkIsLostDuringTheSetUpFailsAndLeavesNoDriver) {
  add_peripheral(std::make_shared<TrainerDroppingAtFirstRead>(TRAINER, "Trainer"));
  try {
    connect(TRAINER, DeviceType::trainer);
    // Unlike FAIL(), it lets the test go on to the checks and the cancelling below.
    ADD_FAILURE() << "the connect succeeded on a dropped link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Not connected to " + TRAINER);
  }
  EXPECT_FALSE(manager->has_controller(TRAINER));
  // Stops whatever back-off the drop may have started before the test ends.
  cancel_all();
}

// A scan stops every back-off for the radio's sake. A device that dropped
// just before it must still come back once the radio is free, and not
// compete with the scan meanwhile.
TEST_F(ConnectionsTest, AScanPausesTheBackOffOfADroppedDeviceUntilTheRadioIsFree) {
  runtime::set_time_scale(0.1);  // the drop's 2 s pause outlasts the start of the scan
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  save(STRAP, "Strap", "hrm", 100, /*marked=*/true);
  connect(STRAP, DeviceType::hrm);
  on_loop([strap] {
    strap->drop_link();
    return true;
  });
  ASSERT_TRUE(eventually([&] { return manager->get_reconnect_status(STRAP).has_value(); }));
  // The scan is for another type, so the strap's back-off is stopped for the radio alone and not
  // because the scan would find it.
  run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::csc, 0.5); });
  EXPECT_TRUE(logged("Auto-reconnect hrm: cancelled"));
  // The one line is from the first connect; a second would mean that the strap was tried during
  // the scan.
  EXPECT_EQ(lines_starting("Connecting to " + STRAP).size(), 1u);

  // The controller is in place a moment before the reconnect logs its success.
  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect hrm: connected " + STRAP + " on pass 1"); }));
  EXPECT_TRUE(manager->has_controller(STRAP));
  EXPECT_TRUE(eventually([&] { return manager->get_reconnect_statuses().empty(); }));
  // What had no back-off running gets none.
  EXPECT_TRUE(lines_starting("Auto-reconnect csc").empty());
}

TEST_F(ConnectionsTest, TheSimulatedTrainerStopsTheTrainerBackOff) {
  refusing(TRAINER);
  save(TRAINER, "A", "trainer", 200, true);
  restart(DeviceType::trainer);
  ASSERT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: waiting 2s before pass 2"); }));
  // Another id than the marked one: a connected device of the same type is enough to end the
  // back-off, even if the marked trainer was never reached.
  connect(FAKE_TRAINER, DeviceType::trainer);
  // Added during the pause, it is seen by the check that follows the pause.
  EXPECT_TRUE(eventually([&] { return logged("Auto-reconnect trainer: stopped (device connected)"); }));
  EXPECT_TRUE(eventually([&] { return manager->get_reconnect_statuses().empty(); }));
}

TEST_F(ConnectionsTest, CancellingAnEmptySelectionCancelsNothing) {
  refusing(TRAINER);
  save(TRAINER, "A", "trainer", 200, true);
  restart(DeviceType::trainer);
  // Without a running back-off, the check that nothing was cancelled would pass for want of
  // anything to cancel.
  ASSERT_TRUE(eventually([&] { return !manager->get_reconnect_statuses().empty(); }));
  // The set is present but empty, so it matches no device; treating it like nullopt would stop all
  // back-offs.
  run([this] { return manager->cancel_reconnects(std::set<std::string>{}, std::nullopt, true); });
  EXPECT_FALSE(logged("Auto-reconnect trainer: cancelled"));
  run([this] { return manager->cancel_reconnects(std::set<std::string>{TRAINER}, std::nullopt, true); });
  // Checked without waiting, because the call returns after the cancellation has been carried out
  // and logged.
  EXPECT_TRUE(logged("Auto-reconnect trainer: cancelled"));
  EXPECT_TRUE(manager->get_reconnect_statuses().empty());
}

// The mark afterwards also decides whether the trainer is tried, so one flag serves for both
// checks.
struct LegacyCase {
  bool enabled;
  Json trainer_settings;  // an older installation's row has no mark at all
  bool trainer_marked_after;
};

class LegacyPreferencesTest : public ConnectionsTest, public ::testing::WithParamInterface<LegacyCase> {};

// Older installations remember the last trainer instead of marking it. A
// monitor the rider marked reconnects whatever the legacy switch says, and a
// trainer the rider unmarked stays unmarked.
TEST_P(LegacyPreferencesTest, TheLastTrainerBecomesMarkedOnlyWhenEnabled) {
  const auto& c = GetParam();
  refusing(TRAINER);
  refusing(STRAP);
  // Saved directly and not through save(), so that the row keeps exactly the settings of the case,
  // down to having no mark at all.
  store->save_device({.id = TRAINER, .name = "Last", .type = "trainer", .settings = c.trainer_settings,
                      .last_connected = 100});
  save(STRAP, "Strap", "hrm", 100, true);
  store->set_connection_preferences(Json{{"auto_connect_enabled", c.enabled}, {"last_trainer_id", TRAINER}});
  run([this] { return manager->reconnect_saved_devices(); });
  EXPECT_TRUE(eventually([&] { return !lines_starting("Connecting to " + STRAP).empty(); }));
  // A row without the key reads as unmarked.
  EXPECT_EQ(written().get_device(TRAINER, "trainer")->settings.value("auto_connect", false), c.trainer_marked_after);
  // The ! binds tighter than ==, so this compares "an attempt was logged" with the expected mark.
  EXPECT_TRUE(eventually([&] { return !lines_starting("Connecting to " + TRAINER).empty() == c.trainer_marked_after; }));
  cancel_all();
}

// With the switch on, a row without a mark gets one; with it off, the row stays as it was. In the
// third case the switch is on but the row says false, and the explicit false wins.
INSTANTIATE_TEST_SUITE_P(Switch, LegacyPreferencesTest,
                         ::testing::Values(LegacyCase{true, Json::object(), true}, LegacyCase{false, Json::object(), false},
                                           LegacyCase{true, Json{{"auto_connect", false}}, false}));

TEST_F(ConnectionsTest, SavedDevicesReconnectTypeByTypeInNameOrder) {
  // Listed in another order than the expected one and saved with equal times, so neither the order
  // of saving nor the last connection can produce csc, hrm, trainer by chance.
  const std::pair<std::string, std::string> devices[] = {
      {TRAINER, "trainer"}, {STRAP, "hrm"}, {"C0:FF:EE:00:00:02", "csc"}};
  for (const auto& [id, type] : devices) {
    refusing(id);
    save(id, type, type, 100, true);
  }
  run([this] { return manager->reconnect_saved_devices(); });
  // At least three, not exactly three: the devices refuse, so their back-offs may have begun
  // further passes before the cancel takes hold. The comparison below therefore looks at the first
  // three attempts alone.
  ASSERT_TRUE(eventually([&] { return lines_starting("Connecting to").size() >= 3; }));
  cancel_all();
  const auto attempts = lines_starting("Connecting to");
  EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + 3),
            (std::vector<std::string>{"Connecting to C0:FF:EE:00:00:02 (type=csc)...",
                                      "Connecting to C0:FF:EE:00:00:01 (type=hrm)...",
                                      "Connecting to C0:FF:EE:00:00:04 (type=trainer)..."}));
}

}  // namespace
}  // namespace tavrin::testing

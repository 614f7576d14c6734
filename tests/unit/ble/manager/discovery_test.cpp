// Scans: classification, the merged answer, one scan at a time, cancel.
#include <future>
#include <stdexcept>

#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

// Checks what a device scan lists and what it leaves behind. One table passes a type, services and
// a name straight to the manager's matcher. A second table fills the store and a simulated radio,
// runs a scan for one type or for all, and compares both the returned list and the stored rows.
// The remaining tests start the manager first and follow a scan as it runs: a second one is
// refused, a cancel or an impatient caller ends it, and a failed discovery leaves room for the
// next.
struct MatchCase {
  std::string type;
  std::vector<std::string> services;
  std::string name;
  bool matches;
};

TEST(MatchesType, ServicesAndTrainerNameHints) {
  // A service alone is enough for each known type. Only a trainer is also recognised by name, so
  // "Wahoo KICKR 1A2B" without services matches, while "Polar H10 heart" does not match hrm. The
  // treadmill row carries both a trainer service and a trainer name, which shows that an unknown
  // type does not fall back to trainer.
  const MatchCase cases[] = {
      {"trainer", {FTMS_SERVICE}, "", true},
      {"trainer", {FEC_SERVICE}, "", true},
      {"trainer", {POWER_SERVICE}, "Stages", true},
      {"trainer", {}, "Wahoo KICKR 1A2B", true},
      {"trainer", {}, "My H2 strap", true},
      {"trainer", {HRM_SERVICE}, "Polar", false},
      {"trainer", {}, "", false},
      {"hrm", {HRM_SERVICE}, "", true},
      {"hrm", {}, "Polar H10 heart", false},
      {"hrm", {FTMS_SERVICE}, "KICKR", false},
      {"csc", {CSC_SERVICE}, "", true},
      {"power", {POWER_SERVICE}, "", true},
      {"power", {FTMS_SERVICE}, "", false},
      {"treadmill", {FTMS_SERVICE}, "kickr", false},
  };
  for (const auto& c : cases) {
    // A type the program does not know matches nothing.
    const auto type = parse_device_type(c.type);
    // The && skips the matcher when parsing gave no type, so the empty optional is not
    // dereferenced and the result is false.
    EXPECT_EQ(type && ble::manager::BLEDeviceManager::_matches_type(*type, c.services, c.name), c.matches)
        << c.type << " / " << c.name << " / " << (c.services.empty() ? "-" : c.services[0]);
  }
}

struct Heard {
  std::string address;
  // None means no name was received at all; a name of blanks is a separate input, and a device
  // with neither services nor a usable name is left out.
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> services;
};

struct Stored {
  std::string id;
  std::string name;
  std::string type;
  // Decides the order of saved devices in the answer, newest first: 200 is listed before 100.
  std::int64_t last_connected;
};

struct ScanCase {
  std::string label;
  std::vector<Heard> heard;
  std::vector<Stored> stored;
  // Governs only whether simulated devices are added. A fake that already has a stored row is
  // listed as a saved device even when this is false.
  bool show_fake;
  std::optional<std::string> type;  // none: scan every type
  // Written in the expected order: heard devices, then added fakes, then saved ones not listed
  // yet.
  ble::manager::DeviceList answer;
  // One id may stand here under several types, because a row is told apart by id and type
  // together.
  std::vector<std::pair<std::string, std::string>> rows_after;  // (id, type) rows of the store afterwards
};

// Gives the nested braces a definite element type, so an expected list can be written inline in a
// table row.
ble::manager::DeviceList entries(std::initializer_list<ble::manager::ListedDevice> list) { return list; }

// These must stay above SCAN_CASES: the table copies them while it is being initialised, and
// objects in one source file are initialised from top to bottom.
const std::string A = "AA:00:00:00:00:01";
const std::string B = "AA:00:00:00:00:02";

// Duplicates are judged by id and type. In the last row A is heard as a trainer and stored as hrm,
// so it appears twice, once for each type. Address case is ignored for the answer but not for the
// store: a device heard in lower case hides its upper-case saved twin from the list, yet both rows
// remain. Names are trimmed, so "  KICKR CORE  " is listed as "KICKR CORE" and a name of blanks
// counts as none.
const ScanCase SCAN_CASES[] = {
    {"kickr_by_name", {{A, "  KICKR CORE  ", std::nullopt}}, {}, false, "trainer",
     entries({{A, "KICKR CORE", "trainer", false}}), {{A, "trainer"}}},
    {"strap_named_h2_listed_as_trainer_by_all_scan",
     {{A, "Polar H2", std::vector<std::string>{HRM_SERVICE}}}, {}, false, std::nullopt,
     entries({{A, "Polar H2", "trainer", false}}), {{A, "trainer"}}},
    {"strap_named_h2_listed_as_hrm_by_hrm_scan",
     {{A, "Polar H2", std::vector<std::string>{HRM_SERVICE}}}, {}, false, "hrm",
     entries({{A, "Polar H2", "hrm", false}}), {{A, "hrm"}}},
    {"power_meter_is_a_trainer_to_the_all_scan",
     {{A, "Meter", std::vector<std::string>{POWER_SERVICE}}}, {}, false, std::nullopt,
     entries({{A, "Meter", "trainer", false}}), {{A, "trainer"}}},
    {"power_meter_is_power_to_the_power_scan",
     {{A, "Meter", std::vector<std::string>{POWER_SERVICE}}}, {}, false, "power",
     entries({{A, "Meter", "power", false}}), {{A, "power"}}},
    {"nameless_serviceless_is_ignored", {{A, std::nullopt, std::nullopt}, {B, "   ", std::nullopt}}, {}, false,
     std::nullopt, {}, {}},
    {"unnamed_hrm_is_unknown_device", {{A, std::nullopt, std::vector<std::string>{HRM_SERVICE}}}, {}, false, "hrm",
     entries({{A, "Unknown Device", "hrm", false}}), {{A, "hrm"}}},
    {"heard_lower_case_matches_stored_upper_case",
     {{"aa:00:00:00:00:01", "Kickr", std::vector<std::string>{FTMS_SERVICE}}}, {{A, "Old Name", "trainer", 100}},
     false, "trainer", entries({{"aa:00:00:00:00:01", "Kickr", "trainer", false}}),
     {{"aa:00:00:00:00:01", "trainer"}, {A, "trainer"}}},
    {"saved_devices_follow_heard_ones_in_store_order", {{A, "Kickr", std::vector<std::string>{FTMS_SERVICE}}},
     {{B, "Older", "trainer", 100}, {"CC:00:00:00:00:03", "Newer", "trainer", 200}, {"DD", "Strap", "hrm", 300}},
     false, "trainer",
     entries({{A, "Kickr", "trainer", false},
              {"CC:00:00:00:00:03", "Newer", "trainer", false},
              {B, "Older", "trainer", false}}),
     {{A, "trainer"}, {B, "trainer"}, {"CC:00:00:00:00:03", "trainer"}, {"DD", "hrm"}}},
    {"stored_fake_listed_as_saved_even_when_hidden", {}, {{"fake-trainer", "Fake Trainer", "trainer", 100}}, false,
     "trainer", entries({{"fake-trainer", "Fake Trainer", "trainer", false}}), {{"fake-trainer", "trainer"}}},
    {"shown_fake_added_and_saved", {}, {}, true, "trainer", entries({{"fake-trainer", "Fake Trainer", "trainer", false}}),
     {{"fake-trainer", "trainer"}}},
    {"no_fake_for_csc", {}, {}, true, "csc", {}, {}},
    {"all_scan_lists_fakes_then_saved_of_every_type_once_per_type",
     {{A, "Kickr", std::vector<std::string>{FTMS_SERVICE}}},
     {{A, "Kickr", "hrm", 100}, {B, "Cadence", "csc", 50}}, true, std::nullopt,
     entries({{A, "Kickr", "trainer", false},
              {"fake-trainer", "Fake Trainer", "trainer", false},
              {"fake-hrm", "Fake HRM", "hrm", false},
              {A, "Kickr", "hrm", false},
              {B, "Cadence", "csc", false}}),
     {{A, "trainer"}, {A, "hrm"}, {B, "csc"}, {"fake-trainer", "trainer"}, {"fake-hrm", "hrm"}}},
};

// ManagerTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class ScanTest : public ManagerTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, AnswerMergesHeardSavedAndSimulatedDevices) {
  const auto& c = GetParam();
  for (const auto& row : c.stored) save(row.id, row.name, row.type, row.last_connected);
  store->set_connection_preferences(Json{{"show_fake_devices", c.show_fake}});
  start();
  for (const auto& h : c.heard) add_peripheral(std::make_shared<ScriptedPeripheral>(h.address, h.name, h.services));

  // The parsed type is dereferenced unchecked, so a row that names a type must use one the parser
  // knows.
  const auto answer = c.type ? run<ble::manager::DeviceList>([&] { return manager->scan_for_devices(*parse_device_type(*c.type)); })
                             : run<ble::manager::DeviceList>([&] { return manager->scan_all_devices(); });
  EXPECT_EQ(answer, c.answer);

  using Rows = std::set<std::pair<std::string, std::string>>;
  // A set, because the order of rows in the store is not part of what these cases promise.
  Rows rows;
  for (const auto& row : written().get_devices()) rows.emplace(row.id, row.type);
  EXPECT_EQ(rows, Rows(c.rows_after.begin(), c.rows_after.end()));
}

// The label becomes part of the test's name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto& info) { return info.param.label; });

class ScanStateTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    start();
  }
  // The call blocks until the scan ends, so it gets its own thread and leaves the test free to
  // cancel. An exception from the scan comes out at get(). A future from std::async also waits in
  // its destructor, so a test that leaves early still waits for the scan.
  std::future<ble::manager::DeviceList> scan_in_background(double seconds = 10.0) {
    return std::async(std::launch::async, [this, seconds] {
      return run<ble::manager::DeviceList>([this, seconds] { return manager->scan_for_devices(DeviceType::trainer, seconds); });
    });
  }
  // True when there was a scan to stop, false when none was running.
  bool cancel() {
    return run<bool>([this] { return manager->cancel_scan(); });
  }
};

TEST_F(ScanStateTest, LogsTheScanAndItsFindings) {
  add_peripheral(std::make_shared<ScriptedPeripheral>(A, "Kickr", std::vector<std::string>{FTMS_SERVICE}));
  save(B, "Old", "trainer", 100);
  store->set_connection_preferences(Json{{"show_fake_devices", true}});
  run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::trainer); });
  for (const char* line : {"Scanning for trainer (timeout=10.0s)...", "  Found via scan: Kickr (AA:00:00:00:00:01)",
                           "  Included saved: Old (AA:00:00:00:00:02)", "  Included fake trainer: Fake Trainer",
                           "Scan done — 3 trainer device(s)"})
    EXPECT_TRUE(logged(line)) << line;
  // The four are Kickr, the two fakes and Old. Kickr and the fake trainer were saved by the first
  // scan but are not counted again as saved devices.
  run<ble::manager::DeviceList>([this] { return manager->scan_all_devices(2.5); });
  EXPECT_TRUE(logged("Scanning all device types (timeout=2.5s)..."));
  EXPECT_TRUE(logged("  Included saved trainer: Old (AA:00:00:00:00:02)"));
  EXPECT_TRUE(logged("Scan done — 4 device(s) total"));
}

TEST_F(ScanStateTest, OneScanAtATimeAndCancelStopsIt) {
  EXPECT_FALSE(cancel());
  // Long enough that only the cancel below can end it within the test.
  auto first = scan_in_background(1000.0);
  // Without this wait the second scan could get in first and be the one that runs.
  ASSERT_TRUE(eventually([&] { return logged("Scanning for trainer (timeout=1000.0s)..."); }));
  try {
    run<ble::manager::DeviceList>([this] { return manager->scan_all_devices(); });
    ADD_FAILURE() << "a second scan ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "A BLE scan is already in progress");
  }
  EXPECT_TRUE(cancel());
  EXPECT_THROW(first.get(), runtime::Cancelled);
  EXPECT_FALSE(cancel());
  // The radio is free again at once.
  EXPECT_NO_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::hrm, 0.5); }));
}

// A scan that waits for the radio behind a slow connection leaves the
// queue when it is cancelled; the connection goes on, and the radio is not
// left held.
TEST_F(ScanStateTest, AScanWaitingForTheRadioCanBeCancelled) {
  auto silent = std::make_shared<ScriptedPeripheral>(A, "Silent", std::vector<std::string>{FTMS_SERVICE});
  // Keeps the connection attempt, and with it the radio, busy until its 20 second limit.
  silent->never_answer = true;
  add_peripheral(silent);
  auto connecting = std::async(std::launch::async, [this] {
    run([this] { return manager->connect_device(A, DeviceType::trainer, 20.0); });
  });
  // The connection has to come first, or the scan would find the radio free and not wait at all.
  ASSERT_TRUE(eventually([&] { return logged("Connecting to " + A + " (type=trainer)..."); }));
  auto scan = scan_in_background();
  ASSERT_TRUE(eventually([&] { return logged("Scanning for trainer (timeout=10.0s)..."); }));
  EXPECT_TRUE(cancel());
  EXPECT_THROW(scan.get(), runtime::Cancelled);
  EXPECT_THROW(connecting.get(), std::runtime_error);  // its own timeout, unhurried by the scan
  EXPECT_NO_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::hrm, 0.5); }));
}

TEST_F(ScanStateTest, ACallerThatGivesUpEndsTheScan) {
  // The last argument limits the caller's wait to 0.05 s, while the scan itself was asked to run
  // for 1000 s.
  EXPECT_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::trainer, 1000.0); }, 0.05), runtime::Timeout);
  // The scan may end a little after its caller has left, so this polls until there is nothing left
  // to cancel.
  EXPECT_TRUE(eventually([&] { return !cancel(); }));
  EXPECT_NO_THROW(run<ble::manager::DeviceList>([this] { return manager->scan_for_devices(DeviceType::trainer, 0.5); }));
}

TEST_F(ScanStateTest, AFailedDiscoverySavesNothingAndFreesTheScan) {
  add_peripheral(std::make_shared<ScriptedPeripheral>(A, "Kickr", std::vector<std::string>{FTMS_SERVICE}));
  // The radio is used by the loop, so the test changes it there and not from its own thread.
  on_loop([this] {
    radio->discovery_failure = "Bluetooth adapter is not available";
    return true;
  });
  // The second round must fail with the same text. A scan still marked as running would answer "A
  // BLE scan is already in progress" instead.
  for (int i = 0; i < 2; ++i) {
    try {
      run<ble::manager::DeviceList>([this] { return manager->scan_all_devices(); });
      ADD_FAILURE() << "the scan succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Bluetooth adapter is not available");
    }
  }
  // Kickr is in range and would have been saved by a scan that worked.
  EXPECT_TRUE(written().get_devices().empty());
}

}  // namespace
}  // namespace tavrin::testing

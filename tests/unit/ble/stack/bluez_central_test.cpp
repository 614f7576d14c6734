// Discovery and adapter problems of the BlueZ stack, against a mock
// bluetoothd on a private bus.
#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ble/stack/gatt_uuids.h"
#include "bluez/mock_bluez.h"
#include "support/eventually.h"

namespace tavrin::testing {
namespace {

using ble::stack::Advertisement;

// The result points into `found`, so it holds only while that vector lives unchanged. An address
// that was not heard gives nullptr, and the match is exact, capitals included.
const Advertisement* find(const std::vector<Advertisement>& found, const std::string& address) {
  auto it = std::find_if(found.begin(), found.end(), [&](const auto& ad) { return ad.address == address; });
  return it == found.end() ? nullptr : &*it;
}

// An advertisement without a service list counts as not advertising the service.
bool advertises(const Advertisement& ad, const std::string& service) {
  return ad.service_uuids &&
         std::find(ad.service_uuids->begin(), ad.service_uuids->end(), service) != ad.service_uuids->end();
}

class BluezDiscovery : public BluezTest {
 protected:
  // Blocks the test until the scan ends. A failure in the scan comes out here as an exception,
  // which the adapter tests rely on.
  std::vector<Advertisement> discover(double seconds) {
    return run<std::vector<Advertisement>>([this, seconds] { return central().discover(seconds); });
  }
};

TEST_F(BluezDiscovery, ReportsEachDeviceHeardOnceWithItsNameAndServices) {
  start();
  const auto found = discover(0.4);

  ASSERT_EQ(found.size(), 4u);
  const auto* trainer = find(found, TRAINER);
  const auto* hrm = find(found, HRM);
  ASSERT_TRUE(trainer && hrm);
  EXPECT_EQ(trainer->name, "Tavrin Trainer");
  EXPECT_TRUE(advertises(*trainer, ble::stack::ftms::SERVICE_UUID));
  // The strap sends its name in a later packet than the one that made it known.
  EXPECT_EQ(hrm->name, "Tavrin HR Strap");
  EXPECT_TRUE(advertises(*hrm, ble::stack::heart_rate::SERVICE_UUID));
  // The scan must be closed by the time `discover` returns, so the mock is asked once, without
  // polling.
  EXPECT_EQ(mock().command("discovering"), "False");
  EXPECT_EQ(mock().command("calls adapter SetDiscoveryFilter"), "1");
}

TEST_F(BluezDiscovery, HearsDevicesBlueZAlreadyKnewWhenTheyAdvertise) {
  // BlueZ starts with all four devices in its list, so none of them is new to it. The scan must
  // still report them from what they advertise.
  start({"--known", "trainer,hrm,csc,power"});
  const auto found = discover(0.3);

  EXPECT_EQ(found.size(), 4u);
  ASSERT_TRUE(find(found, TRAINER));
  EXPECT_TRUE(advertises(*find(found, TRAINER), ble::stack::ftms::SERVICE_UUID));
}

TEST_F(BluezDiscovery, StopsWhenTheScanIsCancelled) {
  start();
  // The scan asks for 30 s but `run` is given 0.3 s, so the Timeout comes from the caller's limit
  // and the scan is cancelled midway.
  EXPECT_THROW(run<std::vector<Advertisement>>([this] { return central().discover(30.0); }, 0.3), runtime::Timeout);

  // The exception can reach the test before bluetoothd has been told to stop, so the state is
  // polled.
  EXPECT_TRUE(mock_eventually("discovering", "False"));
}

TEST_F(BluezDiscovery, OverlappingDiscoveriesShareBlueZsOneDiscovery) {
  // The adapter probe does not wait for a scan, and BlueZ keeps a single
  // discovery per connection.
  start();
  using namespace net::experimental::awaitable_operators;
  // `&&` runs both scans at once and completes when both have, with one result for each. The first
  // ends at 0.2 s, halfway through the second, and must not stop the discovery they share.
  const auto [probe, scan] = run<std::tuple<std::vector<Advertisement>, std::vector<Advertisement>>>(
      [this] { return central().discover(0.2) && central().discover(0.4); });

  EXPECT_EQ(scan.size(), 4u);
  // One call for two scans: the second joined the first.
  EXPECT_EQ(mock().command("calls adapter StartDiscovery"), "1");
  EXPECT_EQ(mock().command("discovering"), "False");
}

TEST_F(BluezDiscovery, RetriesWhileBlueZReportsAnOperationInProgress) {
  start();
  // One `fail` command spoils one call. Two are queued, so the third StartDiscovery succeeds,
  // which is the count of 3 checked below.
  mock().command("fail adapter StartDiscovery org.bluez.Error.InProgress Operation already in progress");
  mock().command("fail adapter StartDiscovery org.bluez.Error.InProgress Operation already in progress");

  EXPECT_EQ(discover(0.3).size(), 4u);
  EXPECT_EQ(mock().command("calls adapter StartDiscovery"), "3");
}

// The adapter probe reads a failure as "off" when its text holds one of these.
bool probe_reads_off(std::string text) {
  // `text` is a copy, so it can be lowered in place. The unsigned char parameter matters:
  // `std::tolower` is undefined for negative values, which plain char can give for bytes outside
  // ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::array<const char*, 6> phrases{"not turned on", "powered off",   "not available",
                                                  "not enabled",   "access denied", "bluetooth is off"};
  // A phrase may stand anywhere in the text: "powered off on adapter hci0" reads as off through
  // "powered off".
  return std::any_of(phrases.begin(), phrases.end(), [&](const char* p) { return text.find(p) != std::string::npos; });
}

// One way for the adapter to fail: `options` go to the mock at its start, `commands` are sent once
// it runs, and the last two fields describe the error that discovery must then throw.
struct AdapterProblem {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> commands;
  bool reads_off;
  const char* says;  // part of the text the rider sees
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the type.
void PrintTo(const AdapterProblem& problem, std::ostream* os) { *os << problem.name; }

class BluezAdapterProblems : public BluezDiscovery, public ::testing::WithParamInterface<AdapterProblem> {};

TEST_P(BluezAdapterProblems, ReachTheProbeWithTheRightWording) {
  const auto& problem = GetParam();
  start(problem.options);
  // The trouble is set up after the start and before the scan, so discovery meets it on its first
  // attempt.
  for (const auto& command : problem.commands) mock().command(command);

  try {
    discover(0.2);
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "discovery should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(probe_reads_off(e.what()), problem.reads_off) << e.what();
    EXPECT_NE(std::string(e.what()).find(problem.says), std::string::npos) << e.what();
  }
}

// The rows split on `reads_off`: an adapter that is switched off, blocked or not ready reads as
// off, while a missing adapter, a stopped bluetoothd or another BlueZ error must not. The names
// become parts of test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, BluezAdapterProblems,
    ::testing::Values(
        AdapterProblem{"powered_off", {}, {"power off"}, true, "hci0"},
        AdapterProblem{"blocked_by_rfkill", {}, {"block"}, true, "rfkill"},
        AdapterProblem{"refused_as_not_ready",
                       {},
                       {"fail adapter StartDiscovery org.bluez.Error.NotReady Resource Not Ready"},
                       true,
                       "Resource Not Ready (org.bluez.Error.NotReady)"},
        AdapterProblem{"no_adapter", {"--no-adapter"}, {}, false, "No Bluetooth adapter"},
        AdapterProblem{"adapter_removed", {}, {"remove-adapter"}, false, "No Bluetooth adapter"},
        AdapterProblem{"bluetoothd_not_running", {}, {"stop-bluez"}, false, "org.freedesktop.DBus.Error.NameHasNoOwner"},
        AdapterProblem{"other_bluez_error",
                       {},
                       {"fail adapter StartDiscovery org.bluez.Error.Failed Input/output error"},
                       false,
                       "Input/output error (org.bluez.Error.Failed)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a watch heard, kept on the loop.
struct Heard {
  std::vector<ble::stack::RadioStatus> statuses;
};

TEST_F(BluezDiscovery, TheWatchFollowsBluetoothdTheAdapterAndItsPower) {
  start();
  auto heard = std::make_shared<Heard>();
  // The handler holds its own reference to `heard`, so the list lives as long as the watch, even
  // past the end of this test.
  on_loop<void>([&] { central().watch([heard](const ble::stack::RadioStatus& s) { heard->statuses.push_back(s); }); });
  // Once a discovery has run, the watch has its start: BlueZ on.
  discover(0.1);
  // An empty turn of the loop gives handlers that are already queued a chance to run before the
  // count is read.
  on_loop<void>([] {});
  const auto count = [&] { return on_loop<std::size_t>([heard] { return heard->statuses.size(); }); };
  const auto last = [&] { return on_loop<ble::stack::RadioStatus>([heard] { return heard->statuses.back(); }); };
  // Waits for at least n statuses and then demands exactly n, so a change reported twice fails:
  // with n = 1 and two heard, this is false.
  const auto next = [&](std::size_t n) { return eventually([&] { return count() >= n; }) && count() == n; };
  // The state found at the start is no change, so nothing has been reported yet.
  EXPECT_EQ(count(), 0u);

  struct Step {
    const char* command;
    ble::stack::RadioState state;
    const char* says;  // part of the problem's text; empty: none
  };
  // The order matters, as each row starts from the state the one before left. Removing the adapter
  // comes last because no later row brings it back.
  const Step steps[] = {
      {"power off", ble::stack::RadioState::off, "powered off on adapter hci0"},
      {"power on", ble::stack::RadioState::on, ""},
      {"stop-bluez", ble::stack::RadioState::error, "bluetoothd"},
      {"start-bluez", ble::stack::RadioState::on, ""},
      {"block", ble::stack::RadioState::off, "rfkill"},
      {"remove-adapter", ble::stack::RadioState::error, "No Bluetooth adapter"},
  };
  std::size_t n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    mock().command(step.command);
    // `n` grows by one a step: each command must cause one status, no more and no fewer.
    ASSERT_TRUE(next(++n)) << "heard " << count() << " changes";
    const auto status = last();
    EXPECT_EQ(status.state, step.state);
    if (*step.says) {
      ASSERT_TRUE(status.problem);
      EXPECT_NE(status.problem->find(step.says), std::string::npos) << *status.problem;
      // The text and the state must agree: the wording reads as off exactly when the state is
      // `off`, and an error must not.
      EXPECT_EQ(probe_reads_off(*status.problem), step.state == ble::stack::RadioState::off) << *status.problem;
    } else {
      EXPECT_EQ(status.problem, std::nullopt);
    }
  }
}

TEST_F(BluezDiscovery, ReportsASystemBusThatCannotBeReachedWithoutCallingBluetoothOff) {
  // Stands in place of `start()`: the path leads to no socket, so connecting to the bus itself
  // fails.
  use_bus("unix:path=/nonexistent/tavrin-test-bus");
  try {
    discover(0.1);
    FAIL() << "discovery should fail";
  } catch (const std::runtime_error& e) {
    // The message has to name the bus yet avoid the phrases in `probe_reads_off`, or the rider
    // would be told to turn Bluetooth on.
    EXPECT_FALSE(probe_reads_off(e.what())) << e.what();
    EXPECT_NE(std::string(e.what()).find("system D-Bus"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavrin::testing

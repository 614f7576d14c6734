// Links through the BlueZ stack: connection, GATT traffic, link drops and
// BlueZ's errors, against a mock bluetoothd on a private bus.
#include <atomic>
#include <chrono>

#include "ble/stack/gatt_uuids.h"
#include "ble/stack/uuid.h"
#include "bluez/mock_bluez.h"
#include "support/record_sink.h"
#include "support/what_of.h"

namespace tavrin::testing {
namespace {

using ble::stack::Bytes;
using Clock = std::chrono::steady_clock;

const std::string HEART_RATE = ble::stack::heart_rate::SERVICE_UUID;
const std::string HEART_RATE_MEASUREMENT = ble::stack::heart_rate::MEASUREMENT_UUID;
const std::string BODY_SENSOR_LOCATION = ble::stack::heart_rate::BODY_SENSOR_LOCATION_UUID;
const std::string CONTROL_POINT = ble::stack::ftms::CONTROL_POINT_UUID;
const std::string MACHINE_FEATURE = ble::stack::ftms::FEATURE_UUID;
// The mock trainer has no such characteristic, so a write to it must end as not found.
const std::string NOT_ON_THE_TRAINER = ble::stack::uuid16(0x2a99);

// What a driver's notification handler received, readable from the test.
struct Received : RecordSink<Bytes> {
  // The handler keeps a pointer to this object, which must therefore outlive the subscription. The
  // span is only a view, so its bytes are copied before they are stored.
  ble::stack::NotifyHandler handler() {
    return [this](std::span<const std::uint8_t> value) { push(Bytes(value.begin(), value.end())); };
  }
};

class BluezClient : public BluezTest {
 protected:
  // Returns once the subscription is complete, so a value the mock sends afterwards has a handler
  // waiting.
  void start_notify(const std::shared_ptr<ble::stack::Client>& client, const std::string& uuid, ble::stack::NotifyHandler handler) {
    run<void>([client, uuid, handler] { return client->start_notify(uuid, handler); });
  }
  // `with_response` picks the kind of write: the mock logs true as "request" and false as
  // "command".
  void write(const std::shared_ptr<ble::stack::Client>& client, const std::string& uuid, Bytes value, bool with_response) {
    run<void>([=] { return client->write(uuid, value, with_response); });
  }
  // Asks on the loop, where the client works, and not from the test's own thread.
  bool is_connected(const std::shared_ptr<ble::stack::Client>& client) {
    return on_loop<bool>([client] { return client->is_connected(); });
  }
};

class BluezConnect : public BluezClient, public ::testing::WithParamInterface<bool> {};

TEST_P(BluezConnect, BringsTheLinkUpWithItsServicesResolved) {
  // Known or not to BlueZ (after a restart, or long after a scan): either way
  // the device is found and connected.
  const bool known = GetParam();
  start(known ? std::vector<std::string>{"--known", "hrm"} : std::vector<std::string>{});
  // With the device unknown, BlueZ has no object to connect to yet, so it has to be discovered
  // first.
  auto client = connected(HRM);

  EXPECT_TRUE(is_connected(client));
  // Connected alone is not enough: `resolved=True` means that the services can be used as soon as
  // `connect` returns.
  EXPECT_EQ(mock().command(std::string("state ") + HRM), "connected=True resolved=True known=True");
  const auto services = on_loop<std::vector<std::string>>([client] { return client->services(); });
  EXPECT_EQ(services, std::vector<std::string>{HEART_RATE});
  // The short form in capitals must find the characteristic too, not just the full UUID.
  EXPECT_TRUE(on_loop<bool>([client] { return client->has_characteristic("2A37"); }));
  // No scan may stay open after the connection, whichever way the device was found.
  EXPECT_EQ(mock().command("discovering"), "False");
}

INSTANTIATE_TEST_SUITE_P(DeviceKnownToBlueZ, BluezConnect, ::testing::Bool());

TEST_F(BluezClient, NotificationsReachTheOneHandlerOfTheLink) {
  start();
  auto client = connected(HRM);
  Received first;
  Received second;
  start_notify(client, HEART_RATE_MEASUREMENT, first.handler());
  // The second subscription replaces the first handler and does not add to it. BlueZ hears nothing
  // of the change, so StartNotify is counted once below.
  start_notify(client, HEART_RATE_MEASUREMENT, second.handler());

  // The same bytes go out twice on purpose: equal values must arrive as two records and not be
  // merged into one.
  mock().command(std::string("notify ") + HRM + " 2a37 00 48");
  mock().command(std::string("notify ") + HRM + " 2a37 00 48");

  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(second.records(), (std::vector<Bytes>{{0x00, 0x48}, {0x00, 0x48}}));
  EXPECT_TRUE(first.records().empty());
  EXPECT_EQ(mock().command(std::string("calls ") + HRM + " 2a37 StartNotify"), "1");
}

TEST_F(BluezClient, TrainerTrafficReachesTheDeviceByteForByte) {
  start();
  auto client = connected(TRAINER);
  Received indications;
  // The control point refuses writes until its indications are on, so this comes before the first
  // write.
  start_notify(client, CONTROL_POINT, indications.handler());

  write(client, CONTROL_POINT, {0x00}, true);
  // The numbers are little-endian: f4 01 is 500, a grade of 5.00 %, 28 is 40, a Crr of 0.0040, and
  // 33 is 51, a Cw of 0.51 kg/m.
  write(client, CONTROL_POINT, {0x11, 0x00, 0x00, 0xf4, 0x01, 0x28, 0x33}, true);
  // Sent without a response, so the log below must show it as a command. Its bytes c8 00 are 200
  // W.
  write(client, CONTROL_POINT, {0x05, 0xc8, 0x00}, false);
  const auto feature = run<Bytes>([client] { return client->read(MACHINE_FEATURE); });

  EXPECT_EQ(mock().command(std::string("writes ") + TRAINER + " 2ad9"),
            "request:00 request:110000f4012833 command:05c800");
  EXPECT_EQ(feature, (Bytes{0x02, 0x40, 0x00, 0x00, 0x0c, 0x20, 0x00, 0x00}));
  // The trainer answers all three writes, the one without a response included. The first answer,
  // 80 00 01, reports success for opcode 00.
  ASSERT_TRUE(indications.wait_for(3));
  EXPECT_EQ(indications.records().front(), (Bytes{0x80, 0x00, 0x01}));
}

TEST_F(BluezClient, AReadGivenUpOnLeavesTheLinkWorking) {
  start();
  auto client = connected(HRM);
  // A hung link: the read is never answered, and its caller stops waiting.
  mock().command(std::string("hang ") + HRM);
  // The 0.5 s limit belongs to the caller, so the read is abandoned while BlueZ still holds it
  // open.
  EXPECT_THROW(run<Bytes>([client] { return client->read(BODY_SENSOR_LOCATION); }, 0.5), runtime::Timeout);

  mock().command(std::string("unmute ") + HRM);
  EXPECT_EQ(run<Bytes>([client] { return client->read(BODY_SENSOR_LOCATION); }), Bytes{0x01});
  EXPECT_TRUE(is_connected(client));
  // Both reads got as far as the device, so the abandoned one did not block the second.
  EXPECT_EQ(mock().command(std::string("calls ") + HRM + " 2a38 ReadValue"), "2");
}

// One cause of a lost link; `command` is the whole mock command that brings it about.
struct Drop {
  const char* name;
  std::string command;
};

void PrintTo(const Drop& drop, std::ostream* os) { *os << drop.name; }

class BluezLinkDrop : public BluezClient, public ::testing::WithParamInterface<Drop> {};

TEST_P(BluezLinkDrop, CallsTheDropHandlerOnceAndStopsNotifications) {
  start();
  // Atomic because the drop handler raises it while the test's thread polls it.
  std::atomic<int> drops{0};
  auto client = connected(HRM, [&](ble::stack::Client&) { ++drops; });
  Received values;
  start_notify(client, HEART_RATE_MEASUREMENT, values.handler());

  mock().command(GetParam().command);

  ASSERT_TRUE(eventually([&] { return drops == 1; }));
  EXPECT_FALSE(is_connected(client));
  // Some causes take away the adapter or bluetoothd and may leave the strap itself connected in
  // the mock. A value can then still be sent, and it must not reach the handler of the dead link.
  if (mock().command(std::string("state ") + HRM) == "connected=True resolved=True known=True") {
    mock().command(std::string("notify ") + HRM + " 2a37 00 50");
  }
  // One more round through the loop and the mock: nothing else arrives.
  mock().command("discovering");
  on_loop<void>([] {});
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(values.records().empty());
}

// The first two rows act on the strap by its address; the others take away what the link depends
// on.
INSTANTIATE_TEST_SUITE_P(
    Causes, BluezLinkDrop,
    ::testing::Values(Drop{"link_lost", std::string("drop ") + "F0:00:00:00:00:02"},
                      Drop{"device_forgotten", std::string("remove ") + "F0:00:00:00:00:02"},
                      Drop{"adapter_powered_off", "power off"}, Drop{"adapter_removed", "remove-adapter"},
                      Drop{"bluetoothd_stopped", "stop-bluez"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezClient, AfterBluetoothdRestartsANewLinkSubscribesAfresh) {
  start();
  std::atomic<int> drops{0};
  // The old client stays alive to the end of the test, so a value wrongly sent to its handler
  // would show up in `old_values`.
  auto old_link = connected(HRM, [&](ble::stack::Client&) { ++drops; });
  Received old_values;
  start_notify(old_link, HEART_RATE_MEASUREMENT, old_values.handler());

  mock().command("stop-bluez");
  // The restart waits until the old link has noticed the loss, otherwise the new connection could
  // overlap with it.
  ASSERT_TRUE(eventually([&] { return drops == 1; }));
  mock().command(std::string("drop ") + HRM);  // its links went with it
  mock().command("start-bluez");

  auto link = connected(HRM);
  Received values;
  start_notify(link, HEART_RATE_MEASUREMENT, values.handler());
  mock().command(std::string("notify ") + HRM + " 2a37 00 52");

  ASSERT_TRUE(values.wait_for(1));
  EXPECT_TRUE(old_values.records().empty());
  // One StartNotify for each link: the new client must not rely on the subscription made before
  // the restart.
  EXPECT_EQ(mock().command(std::string("calls ") + HRM + " 2a37 StartNotify"), "2");
}

TEST_F(BluezClient, DisconnectClosesTheLinkWithoutReportingADrop) {
  start();
  std::atomic<int> drops{0};
  auto client = connected(HRM, [&](ble::stack::Client&) { ++drops; });

  // Returns after the link is closed, so the state can be checked at once.
  run<void>([client] { return client->disconnect(); });

  EXPECT_FALSE(is_connected(client));
  EXPECT_EQ(mock().command(std::string("state ") + HRM), "connected=False resolved=False known=True");
  // A drop call that was still queued would run in this turn, before the count is read.
  on_loop<void>([] {});
  EXPECT_EQ(drops, 0);
}

TEST_F(BluezClient, AnAbortedConnectWaitsForBlueZToLetGoOfTheLink) {
  start({"--known", "hrm"});
  // Makes the mock answer Connect with an error and bring the link up all the same for a short
  // while.
  mock().command(std::string("abort-connect ") + HRM);
  auto client = make_client(HRM);

  // Taken before `connect`, so the measured time covers the error and the late link. A `connect`
  // that returned on the error alone would come back too early and leave that link to come up
  // unowned.
  const auto began = Clock::now();
  const auto failure = what_of([&] { run<void>([client] { return client->connect(); }); });

  EXPECT_NE(failure.find("le-connection-abort-by-local (org.bluez.Error.Failed)"), std::string::npos) << failure;
  // The mock brings the link up 50 ms after the error and lets it go 200 ms later.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(250));
  EXPECT_EQ(mock().command(std::string("state ") + HRM), "connected=False resolved=False known=True");
  EXPECT_FALSE(is_connected(client));
}

// Two limits race here: `connect_timeout_s` is the client's own and `caller_timeout_s` is the one
// given to `run`. The shorter decides who ends the attempt.
struct Unfinished {
  const char* name;
  const char* mock_command;  // on the strap
  double connect_timeout_s;
  double caller_timeout_s;
  const char* says;  // empty: the caller gave up
};

void PrintTo(const Unfinished& u, std::ostream* os) { *os << u.name; }

class BluezUnfinishedConnect : public BluezClient, public ::testing::WithParamInterface<Unfinished> {};

TEST_P(BluezUnfinishedConnect, LeavesNoLinkBehind) {
  start({"--known", "hrm"});
  mock().command(std::string(GetParam().mock_command) + " " + HRM);
  auto client = make_client(HRM, GetParam().connect_timeout_s);

  const auto failure = what_of([&] { run<void>([client] { return client->connect(); }, GetParam().caller_timeout_s); });

  // An empty `says` is found in every text, so that row puts its weight on the state checks below.
  EXPECT_NE(failure.find(GetParam().says), std::string::npos) << failure;
  // A caller that gave up does not wait for the cleanup, so the link's end is polled.
  EXPECT_TRUE(mock_eventually(std::string("state ") + HRM, "connected=False resolved=False known=True"));
  EXPECT_FALSE(is_connected(client));
}

// With 0.3 s against 10 s the client times out itself and says so; with 30 s against 0.3 s the
// caller leaves first. In the last row the link comes up but its services never appear, and the
// message has to name the missing one.
INSTANTIATE_TEST_SUITE_P(Cases, BluezUnfinishedConnect,
                         ::testing::Values(Unfinished{"connect_timeout", "stall", 0.3, 10.0, "timed out after 0.3s"},
                                           Unfinished{"caller_gave_up", "stall", 30.0, 0.3, ""},
                                           Unfinished{"services_not_exported", "hide-services", 5.0, 10.0,
                                                      "did not make its services 0000180d"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezClient, ADeviceThatIsNotNearbyIsReportedNotFound) {
  start();
  // The mock has no device at this address, so the search runs its full 0.3 s and must then close
  // its scan.
  auto client = make_client("F0:00:00:00:00:09", 0.3);

  const auto failure = what_of([&] { run<void>([client] { return client->connect(); }); });

  EXPECT_NE(failure.find("F0:00:00:00:00:09 was not found"), std::string::npos) << failure;
  EXPECT_TRUE(mock_eventually("discovering", "False"));
}

// One operation on a connected trainer and how it must end. `setup` is sent after the link is up,
// so it cannot disturb the connection itself.
struct Refusal {
  const char* name;
  std::string setup;                                      // a mock command
  std::function<net::awaitable<void>(ble::stack::Client&)> op;  // on a connected trainer
  const char* says;                                      // empty: succeeds
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class BluezRefusals : public BluezClient, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BluezRefusals, ReachTheCallerInBlueZsWords) {
  start();
  auto client = connected(TRAINER);
  mock().command(GetParam().setup);

  // A copy, which the lambda copies again together with the client, so both outlast the operation.
  const auto op = GetParam().op;
  const auto failure = what_of([&] { run<void>([client, op] { return op(*client); }); });

  if (*GetParam().says) {
    EXPECT_NE(failure.find(GetParam().says), std::string::npos) << failure;
  } else {
    // `what_of` gives an empty text when nothing was thrown.
    EXPECT_EQ(failure, "");
  }
}

net::awaitable<void> request_control(ble::stack::Client& client) { return client.write(CONTROL_POINT, {0x00}, true); }
// A coroutine of its own because `read` yields bytes while `op` must yield nothing; the value is
// dropped.
net::awaitable<void> read_feature(ble::stack::Client& client) {
  co_await client.read(MACHINE_FEATURE);
}

// Rows that need no special setup send "discovering", which only asks the mock for its state. In
// the busy row a single read fails with InProgress, so the operation succeeds only if the client
// tries again.
INSTANTIATE_TEST_SUITE_P(
    Cases, BluezRefusals,
    ::testing::Values(
        // The control point refuses writes while its indications are off.
        Refusal{"att_error", "discovering", request_control, "Operation failed with ATT error: 0xfd (org.bluez.Error.Failed)"},
        Refusal{"not_permitted",
                "fail F0:00:00:00:00:01 2acc ReadValue org.bluez.Error.NotPermitted Read not permitted", read_feature,
                "Read not permitted (org.bluez.Error.NotPermitted)"},
        Refusal{"busy_once_then_done",
                "fail F0:00:00:00:00:01 2acc ReadValue org.bluez.Error.InProgress In Progress", read_feature, ""},
        Refusal{"unknown_characteristic", "discovering",
                [](ble::stack::Client& c) { return c.write(NOT_ON_THE_TRAINER, {0x01}, true); }, "was not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezClient, ConnectRefusedByBlueZReachesTheCaller) {
  start({"--known", "hrm"});
  // Only the Connect call is refused; the device is already known, so no search comes before it.
  mock().command(std::string("fail ") + HRM + " Connect org.bluez.Error.Failed br-connection-canceled");
  auto client = make_client(HRM);

  const auto failure = what_of([&] { run<void>([client] { return client->connect(); }); });

  // Compared whole, to fix the form of the message: the address, then BlueZ's text, then the
  // error's name in brackets.
  EXPECT_EQ(failure, std::string("Could not connect to ") + HRM + ": br-connection-canceled (org.bluez.Error.Failed)");
}

}  // namespace
}  // namespace tavrin::testing

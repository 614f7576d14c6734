// The three sensor drivers on a real Client of the simulated radio: what a
// connected device's notifications turn into, and what a bad value, a failing
// callback or a failed subscription does.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ble/drivers/cscp.h"
#include "ble/drivers/hrm.h"
#include "ble/drivers/power_meter.h"
#include "ble/stack/sim/csc_sensor.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "ble/stack/sim/radio.h"
#include "ble/stack/gatt_uuids.h"
#include "core/runtime/loop.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/record_sink.h"

using namespace tavrin;
using namespace tavrin::ble;
using namespace tavrin::ble::drivers;
using tavrin::testing::hex_bytes;
using tavrin::testing::LogCapture;
using tavrin::testing::RecordSink;

namespace {

// A sensor that sends only what the test tells it to.
class ScriptedSensor : public stack::sim::Peripheral {
 public:
  // The base class is initialised first and gets a copy of `service`, so the move into service_
  // afterwards is harmless. Moving it in the base's argument would leave service_ empty.
  ScriptedSensor(std::string service, std::string characteristic)
      : Peripheral("C0:FF:EE:00:00:99", "Scripted", std::vector{service}),
        service_(std::move(service)),
        characteristic_(std::move(characteristic)) {}
  std::vector<std::string> services() const override { return {service_}; }
  // The sensor offers just this one characteristic, so a test can leave the measurement out by
  // passing another UUID here.
  std::vector<std::string> characteristics() const override { return {characteristic_}; }

  void send(const char* hex) { notify(characteristic_, hex_bytes(hex)); }

 private:
  std::string service_;
  std::string characteristic_;
};

using Sink = std::function<void(Measurement)>;
using Factory = std::function<net::awaitable<std::shared_ptr<DeviceController>>(std::shared_ptr<stack::Client>, Sink)>;

// The driver's records, of whichever kind, to one sink.
template <typename Record>
std::function<void(const Record&)> as_measurement(Sink sink) {
  // The sink is captured by value, so the returned function stays usable after the factory that
  // made it has returned. Passing the record on converts it to a Measurement, from which the
  // checks take it back with std::get.
  return [sink = std::move(sink)](const Record& record) { sink(record); };
}

// One driver with all that the shared tests need to know about it, so that each test body is
// written once and holds for every row it is run with.
struct DriverCase {
  const char* name;
  const char* service;
  const char* characteristic;
  Factory factory;
  // The log channel the fixture captures. A wrong name here would let the checks for an empty log
  // pass without looking at anything.
  const char* channel;
  // The word the driver puts in its log messages, as in "Error handling HRM notification".
  const char* kind;
  const char* good_value;
  std::function<void(const Measurement&)> check;  // the good value's record
  const char* bad_value;  // nullptr: every value of this kind parses
  // The text expected after the kind in the logged line; nullptr together with bad_value.
  const char* bad_value_error;
};

// GoogleTest finds this by argument-dependent lookup and uses it in its messages; without it a
// failing case would be shown as raw bytes.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

// The good values are little-endian: in the heart rate row each 00 04 is an interval of 0x0400 =
// 1024, in the speed and cadence row 0A 00 is 10 crank turns, and in the power row F6 FF is -10 W.
// The bad-value tests pick the first two rows by index, so the order counts.
const DriverCase DRIVERS[] = {
    {"HeartRateMonitor", stack::heart_rate::SERVICE_UUID, stack::heart_rate::MEASUREMENT_UUID,
     [](auto client, auto sink) { return create_heart_rate_monitor(client, as_measurement<HrmMeasurements>(sink)); },
     "tavrin.ble.hrm", "HRM", "16 3C 00 04 00 04",
     [](const Measurement& m) {
       // The intervals are expected in the units they were sent in, 1/1024 s, not turned into
       // milliseconds; one second would read 1000 then.
       EXPECT_EQ(std::get<HrmMeasurements>(m).rrIntervals, (std::vector<std::int64_t>{1024, 1024}));
     },
     "",
     "Heart rate measurement is empty"},
    {"SpeedCadenceSensor", stack::csc::SERVICE_UUID, stack::csc::MEASUREMENT_UUID,
     [](auto client, auto sink) { return create_speed_cadence_sensor(client, as_measurement<CscMeasurements>(sink)); },
     "tavrin.ble.cscp", "CSC", "02 0A 00 32 38",
     [](const Measurement& m) { EXPECT_EQ(std::get<CscMeasurements>(m).cumulativeCrankRevolutions, 10); }, "",
     "CSC measurement is empty"},
    {"PowerMeter", stack::cycling_power::SERVICE_UUID, stack::cycling_power::MEASUREMENT_UUID,
     [](auto client, auto sink) { return create_power_meter(client, as_measurement<CppMeasurements>(sink)); },
     "tavrin.ble.cpp", "power", "00 00 F6 FF",
     [](const Measurement& m) { EXPECT_EQ(std::get<CppMeasurements>(m).power, -10); }, nullptr, nullptr},
};

class SensorDriver : public ::testing::TestWithParam<DriverCase> {
 protected:
  // Connects a client to `peripheral` and, unless told otherwise, starts the
  // driver on it.
  void connect(std::shared_ptr<stack::sim::Peripheral> peripheral) {
    // The radio, the client and the connection are all made on the loop, which the radio also uses
    // as its executor. start_driver needs the client_ set here, so it has to come second.
    on_loop([&]() -> net::awaitable<void> {
      radio_ = std::make_shared<stack::sim::Radio>(loop_.executor());
      radio_->add(peripheral);
      client_ = radio_->make_client(peripheral->address(), 5.0, {});
      co_await client_->connect();
    });
  }

  // A factory that fails throws out of the co_await and through on_loop to the caller, leaving
  // driver_ unset. The failed subscription test relies on this.
  void start_driver(Sink sink) {
    on_loop([&]() -> net::awaitable<void> {
      auto starting = GetParam().factory(client_, std::move(sink));  // no temporaries inside the co_await
      driver_ = co_await std::move(starting);
    });
  }

  // Sends a value and returns once the driver has handled it.
  void send(const char* hex) {
    // The sensor's send only queues the delivery, so the second trip through the loop is what lets
    // callers check records and log lines straight away, without waiting or polling.
    on_loop([&]() -> net::awaitable<void> {
      sensor_->send(hex);
      co_return;
    });
    on_loop([]() -> net::awaitable<void> { co_return; });  // the delivery was queued before this
  }

  void on_loop(std::function<net::awaitable<void>()> op) { loop_.run<void>(std::move(op), 5.0); }

  // Tests compare this whole list, so an unexpected extra line on the driver's channel fails them
  // as much as a missing one.
  std::vector<std::string> errors() const { return log_.lines(); }

  // The loop is declared last, so that it has stopped before anything it
  // touches goes.
  LogCapture log_{GetParam().channel};
  // Members are destroyed from the last to the first, so the driver goes before its client, the
  // client before the radio, and the log capture after all of them.
  std::shared_ptr<stack::sim::Radio> radio_;
  std::shared_ptr<stack::Client> client_;
  std::shared_ptr<ScriptedSensor> sensor_;
  std::shared_ptr<DeviceController> driver_;
  // Filled by the driver's callback on the loop and read from the test's own thread.
  RecordSink<Measurement> records_;
  runtime::Loop loop_{"test-ble-loop"};
};

TEST_P(SensorDriver, TurnsEachNotificationIntoOneRecord) {
  const auto& c = GetParam();
  sensor_ = std::make_shared<ScriptedSensor>(c.service, c.characteristic);
  connect(sensor_);
  start_driver([this](Measurement record) { records_.push(std::move(record)); });
  // A plain sensor has nothing to stop and offers no trainer control interface.
  EXPECT_FALSE(driver_->has_stop());
  EXPECT_EQ(driver_->trainer(), nullptr);
  send(c.good_value);
  send(c.good_value);
  // An ASSERT, because the next line reads index 1, which must exist.
  ASSERT_EQ(records_.size(), 2u);
  c.check(records_.records()[1]);
  EXPECT_TRUE(errors().empty());
}

// Only the kinds whose values can fail to parse.
class SensorDriverOnBadValues : public SensorDriver {};

TEST_P(SensorDriverOnBadValues, DropsAValueThatDoesNotParseAndHandlesTheNext) {
  const auto& c = GetParam();
  sensor_ = std::make_shared<ScriptedSensor>(c.service, c.characteristic);
  connect(sensor_);
  start_driver([this](Measurement record) { records_.push(std::move(record)); });
  send(c.bad_value);
  // An empty sink proves something only because send has waited for the value to be handled.
  EXPECT_EQ(records_.size(), 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{fmt::format("Error handling {} notification: {}", c.kind,
                                                           c.bad_value_error)});
  send(c.good_value);
  EXPECT_EQ(records_.size(), 1u);
}

TEST_P(SensorDriver, LogsAFailingCallbackAndHandlesTheNextValue) {
  const auto& c = GetParam();
  sensor_ = std::make_shared<ScriptedSensor>(c.service, c.characteristic);
  connect(sensor_);
  int calls = 0;
  start_driver([&](Measurement record) {
    // Only the first call throws. The exception comes from the caller's sink, not from parsing,
    // yet it must be logged in the same form and must not end the subscription.
    if (calls++ == 0) throw std::runtime_error("cache is full");
    records_.push(std::move(record));
  });
  send(c.good_value);
  send(c.good_value);
  EXPECT_EQ(records_.size(), 1u);
  EXPECT_EQ(errors(), std::vector<std::string>{fmt::format("Error handling {} notification: cache is full", c.kind)});
}

TEST_P(SensorDriver, PassesOnAFailedSubscriptionAfterLoggingIt) {
  const auto& c = GetParam();
  // The service is present, so connecting works and the failure comes when the driver subscribes.
  sensor_ = std::make_shared<ScriptedSensor>(c.service, stack::generic_access::DEVICE_NAME_UUID);  // lacks the measurement
  connect(sensor_);
  std::string message;
  try {
    start_driver([](Measurement) {});
    // FAIL returns from the test at once, so the checks below run only after an exception was
    // caught.
    FAIL() << "the driver started";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("was not found"), std::string::npos) << message;
  // The log line must carry the same text as the exception, so the caught message is used instead
  // of a second literal.
  EXPECT_EQ(errors(), std::vector<std::string>{fmt::format("Failed to start {} notifications: {}", c.kind, message)});
}

TEST_P(SensorDriver, HandlerOutlivesTheDriver) {
  const auto& c = GetParam();
  sensor_ = std::make_shared<ScriptedSensor>(c.service, c.characteristic);
  connect(sensor_);
  start_driver([this](Measurement record) { records_.push(std::move(record)); });
  // The driver is released on the loop, where notifications are handled, so its end cannot overlap
  // with a delivery. The record that still arrives shows that the handler does not depend on the
  // driver object being alive.
  on_loop([&]() -> net::awaitable<void> {
    driver_.reset();
    co_return;
  });
  send(c.good_value);
  EXPECT_EQ(records_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SensorDriver, ::testing::ValuesIn(DRIVERS),
                         [](const auto& info) { return std::string(info.param.name); });
// Just the rows that have a bad_value. The power meter row holds nullptr there, which must not
// reach hex_bytes, so a new row has to be placed with these indices in mind.
INSTANTIATE_TEST_SUITE_P(Drivers, SensorDriverOnBadValues, ::testing::Values(DRIVERS[0], DRIVERS[1]),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The simulated radio's own sensors, end to end ---

struct StreamCase {
  const char* name;
  const char* address;  // as registered by add_default_peripherals
  const char* service;
  Factory factory;
  // Speed and cadence need two samples, so the first record of a stream cannot pass these checks.
  std::function<void(const Measurement&)> check;  // a record after the first
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase STREAMS[] = {
    {"HrmStrap", "C0:FF:EE:00:00:01", stack::heart_rate::SERVICE_UUID,
     [](auto client, auto sink) { return create_heart_rate_monitor(client, as_measurement<HrmMeasurements>(sink)); },
     [](const Measurement& m) {
       const auto& r = std::get<HrmMeasurements>(m);
       EXPECT_EQ(r.heartRate, 128);
       EXPECT_EQ(r.contactDetected, true);
       EXPECT_EQ(r.rrIntervals, std::vector<std::int64_t>{480});  // 60 / 128 s in 1/1024 s
     }},
    {"CscSensor", "C0:FF:EE:00:00:02", stack::csc::SERVICE_UUID,
     [](auto client, auto sink) { return create_speed_cadence_sensor(client, as_measurement<CscMeasurements>(sink)); },
     [](const Measurement& m) {
       const auto& r = std::get<CscMeasurements>(m);
       // Both values are optional. The ASSERT leaves this check before an absent one is
       // dereferenced, but the test calling it goes on to the next record.
       ASSERT_TRUE(r.speed && r.cadence);
       EXPECT_NEAR(*r.speed, 30.0, 0.1);
       EXPECT_GE(*r.cadence, 89);
       EXPECT_LE(*r.cadence, 90);
     }},
    {"PowerMeterPeripheral", "C0:FF:EE:00:00:03", stack::cycling_power::SERVICE_UUID,
     [](auto client, auto sink) { return create_power_meter(client, as_measurement<CppMeasurements>(sink)); },
     [](const Measurement& m) {
       const auto& r = std::get<CppMeasurements>(m);
       EXPECT_EQ(r.power, 180);
       ASSERT_TRUE(r.speed);
       EXPECT_NEAR(*r.speed, 30.0, 0.1);
     }},
};

class SimulatedSensor : public ::testing::TestWithParam<StreamCase> {
 protected:
  // The scale is not a member of the fixture but a runtime-wide setting, so TearDown has to put
  // 1.0 back or later tests in the same process would run with shortened waits. At 0.001 a wait of
  // 10 s takes about 10 ms.
  void SetUp() override { runtime::set_time_scale(0.001); }
  void TearDown() override { runtime::set_time_scale(1.0); }

  void on_loop(std::function<net::awaitable<void>()> op) { loop_.run<void>(std::move(op), 5.0); }

  runtime::Loop loop_{"test-ble-loop"};
};

TEST_P(SimulatedSensor, AdvertisesAndStreamsPlausibleValuesWhileConnected) {
  const auto& c = GetParam();
  std::shared_ptr<stack::sim::Radio> radio;
  std::shared_ptr<stack::Client> client;
  std::shared_ptr<DeviceController> driver;
  std::vector<stack::Advertisement> heard;
  RecordSink<Measurement> records;
  // Everything is created on the loop but kept in the test's locals. The sink refers to `records`,
  // which is why the link is closed and the objects are released before the test returns.
  on_loop([&]() -> net::awaitable<void> {
    radio = std::make_shared<stack::sim::Radio>(loop_.executor());
    stack::sim::add_default_peripherals(*radio);
    heard = co_await radio->discover(1.0);
    client = radio->make_client(c.address, 5.0, {});
    co_await client->connect();
    auto starting = c.factory(client, [&](Measurement r) { records.push(std::move(r)); });
    driver = co_await std::move(starting);
  });
  const auto ad = std::find_if(heard.begin(), heard.end(), [&](const auto& a) { return a.address == c.address; });
  // Stops the test if the address was not heard, since the next lines dereference the iterator.
  ASSERT_NE(ad, heard.end());
  EXPECT_TRUE(ad->name.has_value());
  EXPECT_EQ(ad->service_uuids, std::vector<std::string>{c.service});

  ASSERT_TRUE(records.wait_for(5));
  const auto all = records.records();
  // Starts at 1 to pass over the first record, which has no sample before it.
  for (std::size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    c.check(all[i]);
  }

  // No value follows the end of the link.
  on_loop([&]() -> net::awaitable<void> { co_await client->disconnect(); });
  // Counted after the disconnect has finished, so a record that arrived while the link was closing
  // is not mistaken for a late one.
  const auto count = records.size();
  on_loop([]() -> net::awaitable<void> { co_await runtime::sleep_for(runtime::Seconds(10)); });
  EXPECT_EQ(records.size(), count);
  // Released on the loop and in the reverse order of their creation, the driver before the client
  // it uses and the client before its radio.
  on_loop([&]() -> net::awaitable<void> {
    driver.reset();
    client.reset();
    radio.reset();
    co_return;
  });
}

INSTANTIATE_TEST_SUITE_P(Defaults, SimulatedSensor, ::testing::ValuesIn(STREAMS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Measurements from connected and simulated devices to the cache and the
// callbacks, trainer commands, and the simulated-device registry.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "ble/simulated/fake_trainer.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

const std::string STRAP = "C0:FF:EE:00:00:01";
const std::string POWER_METER = "C0:FF:EE:00:00:03";
const std::string TRAINER = "C0:FF:EE:00:00:04";

// Counts the records it receives (on the loop) for the test thread to read.
struct Counter {
  // Atomic, so a test can poll it without taking the mutex.
  std::atomic<int> calls{0};
  // Guards last while the callback writes it. The test that reads last without the lock first
  // disconnects, which stops the stream.
  std::mutex mutex;
  std::optional<Measurement> last;
  // The callback holds a pointer to this counter, so the counter must outlive its use by the
  // manager. The mark is the name that add_measurement_callback_once checks; an empty one makes
  // the callback anonymous.
  ble::manager::MeasurementCallbackPtr callback(std::string mark = "") {
    // Qualified because the member of the same name hides the free function in here.
    return testing::callback(
        [this](const Measurement& data) {
          std::lock_guard lock(mutex);
          last = data;
          // Raised after the record is stored, so whoever sees the new count can rely on last
          // being set.
          ++calls;
        },
        std::move(mark));
  }
};

class DevicesTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    start();
  }
};

TEST_F(DevicesTest, MeasurementsReachTheCacheFirstThenEveryCallbackDespiteAFailingOne) {
  auto strap = add_peripheral(std::make_shared<ble::stack::sim::HrmStrap>(STRAP, "Strap"));
  Counter twice;
  // One callback object, registered twice below; a second call to twice.callback() would make a
  // distinct one and be counted separately.
  const auto counted = twice.callback();
  manager->add_measurement_callback(STRAP, counted);
  manager->add_measurement_callback(STRAP, counted);
  // Placed between the counter and the checking callback, so the exception has to be contained for
  // the latter to run at all.
  manager->add_measurement_callback(STRAP, callback([](const Measurement&) { throw std::runtime_error("boom"); }));
  std::atomic<int> cache_mismatches{0};
  std::atomic<int> seen{0};
  manager->add_measurement_callback(STRAP, callback([&, this](const Measurement& data) {
    // Compares from inside the callback: if the cache were filled after the callbacks, it would
    // still hold the previous record, or none, at this point.
    if (manager->get_measurements(STRAP) != data) ++cache_mismatches;
    ++seen;
  }));

  connect(STRAP, DeviceType::hrm);
  ASSERT_TRUE(eventually([&] { return seen >= 3; }));
  // Stops the stream before the counts are compared, since they would otherwise move between two
  // reads.
  disconnect(STRAP);

  // Registered twice, called once per measurement, like every other callback.
  EXPECT_EQ(twice.calls.load(), seen.load());
  EXPECT_EQ(cache_mismatches.load(), 0);
  // The failing callback stays registered and is called again for later records, so there is one
  // error line per measurement and not a single one.
  EXPECT_EQ(count_logged("Measurement callback error for " + STRAP + ": boom"), static_cast<std::size_t>(seen.load()));
  // Disconnecting leaves the last measurement in the cache.
  const auto cached = manager->get_measurements(STRAP);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached, twice.last);
  ASSERT_TRUE(std::holds_alternative<HrmMeasurements>(*cached));
  EXPECT_EQ(std::get<HrmMeasurements>(*cached).heartRate, 128);

  // The callbacks outlive the link: a later connection feeds them again.
  const int before = seen;
  connect(STRAP, DeviceType::hrm);
  EXPECT_TRUE(eventually([&] { return seen > before; }));
  // No measurement may reach the callbacks, which read the manager, while
  // it is going; and it goes before the counters do.
  disconnect(STRAP);
  manager.reset();
}

TEST_F(DevicesTest, RemovedCallbacksStopAndUnknownRemovalsChangeNothing) {
  Counter kept, removed;
  const auto kept_cb = kept.callback(), removed_cb = removed.callback();
  // Two removals that match nothing: first an id without any callbacks, then a callback that was
  // not registered for its id. The kept callback must still work when it is added afterwards.
  manager->remove_measurement_callback("nobody", kept_cb);
  manager->remove_measurement_callback(ble::manager::BLEDeviceManager::FAKE_HRM_ID, kept_cb);
  // Callbacks are kept by device id, so they can be added before the device exists.
  manager->add_measurement_callback(ble::manager::BLEDeviceManager::FAKE_HRM_ID, kept_cb);
  manager->add_measurement_callback(ble::manager::BLEDeviceManager::FAKE_HRM_ID, removed_cb);
  manager->remove_measurement_callback(ble::manager::BLEDeviceManager::FAKE_HRM_ID, removed_cb);
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_hrm(); });
  // Two records have been handed out by then, so a removed callback that was still registered
  // would have been called.
  ASSERT_TRUE(eventually([&] { return kept.calls >= 2; }));
  EXPECT_EQ(removed.calls.load(), 0);
  manager.reset();  // before the counters go
}

TEST_F(DevicesTest, OneCallbackPerMarkAnonymousOnesAlwaysAdded) {
  Counter c;
  const auto stream = c.callback("stream");
  // The ids belong to no device: the registry keeps its callbacks without asking whether one is
  // connected.
  EXPECT_TRUE(manager->add_measurement_callback_once("A", stream));
  // A new callback object with a mark already in use is refused, so it is the mark that counts and
  // not the pointer. Under another id, or with another mark, the same counter is accepted.
  EXPECT_FALSE(manager->add_measurement_callback_once("A", c.callback("stream")));
  EXPECT_FALSE(manager->add_measurement_callback_once("A", stream));
  EXPECT_TRUE(manager->add_measurement_callback_once("B", c.callback("stream")));
  EXPECT_TRUE(manager->add_measurement_callback_once("A", c.callback("printer")));
  EXPECT_TRUE(manager->add_measurement_callback_once("A", c.callback()));
  EXPECT_TRUE(manager->add_measurement_callback_once("A", c.callback()));
  // Once removed, the mark is free again.
  manager->remove_measurement_callback("A", stream);
  EXPECT_TRUE(manager->add_measurement_callback_once("A", c.callback("stream")));
}

TEST_F(DevicesTest, APowerTypeDeviceConnectsWithoutADriver) {
  add_peripheral(std::make_shared<ble::stack::sim::PowerMeterPeripheral>(POWER_METER, "Meter"));
  connect(POWER_METER, DeviceType::power);
  EXPECT_TRUE(manager->has_client(POWER_METER));
  EXPECT_FALSE(manager->has_controller(POWER_METER));
  EXPECT_EQ(written().get_device(POWER_METER, "power")->name, "Unknown Device");
  // The look-up by type goes by the recorded connection and does not need a driver.
  EXPECT_EQ(run<std::optional<std::string>>([this]() -> net::awaitable<std::optional<std::string>> {
              co_return manager->_connected_device_of_type(DeviceType::power);
            }),
            POWER_METER);
  // Nothing happening is the point: twenty notification intervals of the
  // loop's clock bring no measurement.
  run([]() -> net::awaitable<void> { co_await runtime::sleep_for(runtime::Seconds(5)); });
  EXPECT_FALSE(manager->get_measurements(POWER_METER));
}

// The API passes a type it does not know through: the device connects
// without a driver and keeps that name in the store, the logs and the
// lookups by type.
TEST_F(DevicesTest, ADeviceOfAnUnknownTypeConnectsUnderThatName) {
  add_peripheral(std::make_shared<ble::stack::sim::PowerMeterPeripheral>(POWER_METER, "Meter"));
  // The parser yields a value for a name outside the known types as well, which is why the result
  // can be dereferenced here.
  const DeviceType cadence = *parse_device_type("cadence");
  connect(POWER_METER, cadence);
  EXPECT_TRUE(manager->has_client(POWER_METER));
  EXPECT_FALSE(manager->has_controller(POWER_METER));
  EXPECT_TRUE(written().get_device(POWER_METER, "cadence"));
  EXPECT_TRUE(logged("Connecting to " + POWER_METER + " (type=cadence)..."));
  EXPECT_EQ(run<std::optional<std::string>>([this, cadence]() -> net::awaitable<std::optional<std::string>> {
              co_return manager->_connected_device_of_type(cadence);
            }),
            POWER_METER);
}

// A trainer record carries every trainer key (the API's map of it has them
// all); from a power meter only the time, the power and the speed are set.
TEST_F(DevicesTest, ATrainerServedByAPowerMeterCarriesEveryTrainerKey) {
  add_peripheral(std::make_shared<ble::stack::sim::PowerMeterPeripheral>(POWER_METER, "Meter"));
  connect(POWER_METER, DeviceType::trainer);
  ASSERT_TRUE(manager->has_controller(POWER_METER));
  EXPECT_TRUE(logged("TrainerController ready for " + POWER_METER));
  ASSERT_TRUE(eventually([&] { return manager->get_measurements(POWER_METER).has_value(); }));
  const Measurement cached = *manager->get_measurements(POWER_METER);
  ASSERT_TRUE(std::holds_alternative<TrainerMeasurements>(cached));
  // Works on a copy: the fields the meter may fill are blanked, and the rest must equal a freshly
  // made record. Any other field that got a value breaks the equality, without the test having to
  // name them all.
  TrainerMeasurements rest = std::get<TrainerMeasurements>(cached);
  EXPECT_TRUE(rest.power.has_value());
  rest.ts = 0;
  rest.power.reset();
  // Cleared without having been checked, because the record taken may not carry a speed yet.
  rest.speed.reset();
  EXPECT_EQ(rest, TrainerMeasurements{});
}

// ---- Trainer commands ----

struct CommandCase {
  const char* command;  // "slope", "resistance" or "power"
  double value;
  std::int64_t sent;
};

TEST_F(DevicesTest, CommandsReachTheTrainerTruncatedTowardZero) {
  auto trainer = add_peripheral(std::make_shared<ble::stack::sim::FtmsTrainer>(TRAINER, "Trainer"));
  connect(TRAINER, DeviceType::trainer);
  // The odd slopes show the truncation: 0.29 * 100 is 28.999... in floating point and becomes 28,
  // and 4.35 * 100 is 434.999... and becomes 434. Rounding would give 29 and 435, and likewise 8
  // for a resistance of 7.9.
  const CommandCase cases[] = {
      {"slope", 5.0, 500},      {"slope", -2.5, -250},     {"slope", 0.29, 28}, {"slope", 4.35, 434},
      {"resistance", 7.9, 7},   {"resistance", 12.99, 12}, {"power", 250, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.value));
    const std::string command = c.command;
    const double value = c.value;
    // Capturing by reference works because run does not return before the coroutine is done.
    run([&, this]() -> net::awaitable<void> {
      if (command == "slope") co_await manager->set_trainer_slope(TRAINER, value);
      else if (command == "resistance") co_await manager->set_trainer_resistance(TRAINER, value);
      else co_await manager->set_trainer_target_power(TRAINER, static_cast<int>(value));
    });
    // The trainer's state belongs to the loop, so it is read there, once the command has
    // completed.
    const auto sent = on_loop([&]() -> std::int64_t {
      if (command == "slope") return trainer->simulation()->grade;
      if (command == "resistance") return *trainer->resistance_level();
      return static_cast<std::int64_t>(*trainer->rider.erg_target_w);
    });
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(DevicesTest, CommandsWithoutATrainerFailClearly) {
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_hrm(); });
  struct Case {
    std::string id;
    // The two failures differ: an id without a controller is reported as not connected, while a
    // connected device of another kind is told that it takes no commands.
    std::string message;
  } const cases[] = {
      {"AA:BB:CC:DD:EE:FF", "Trainer AA:BB:CC:DD:EE:FF not connected / not ready"},
      {ble::manager::BLEDeviceManager::FAKE_HRM_ID, "Device fake-hrm is not a trainer and takes no trainer commands"},
  };
  for (const auto& c : cases) {
    try {
      // An exception thrown in the coroutine comes out of run on the test thread.
      run([&, this] { return manager->set_trainer_slope(c.id, 1.0); });
      ADD_FAILURE() << c.id << " took a command";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The trainer has to be there first, or the call would fail as not connected before the value
  // mattered. A slope of 1e300 fits no integer, and converting it would be undefined in C++, so it
  // has to be refused as an argument.
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
  EXPECT_THROW(run([this] { return manager->set_trainer_slope(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID, 1e300); }),
               std::invalid_argument);
}

// ---- Simulated devices ----

std::shared_ptr<ble::simulated::FakeTrainer> fake_trainer(ble::manager::BLEDeviceManager& m) {
  // Gives null if the controller is of another kind, so callers that go on to use the trainer have
  // to check it.
  return std::dynamic_pointer_cast<ble::simulated::FakeTrainer>(m.controller(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID));
}

TEST_F(DevicesTest, AddingTheSimulatedTrainerAgainReplacesAndStopsTheFirst) {
  const auto answer = run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
  EXPECT_EQ(answer, (ble::manager::ListedDevice{"fake-trainer", "Fake Trainer", "trainer", true}));
  // Holding the pointer keeps the first trainer alive after its replacement, so it can still be
  // asked whether it emits, and its address cannot be reused for the second.
  auto first = fake_trainer(*manager);
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer("ramp", 200.0); });
  auto second = fake_trainer(*manager);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(on_loop([first] { return first->emitting(); }));
  EXPECT_EQ(second->options().mode, ble::simulated::FakeTrainerMode::RAMP);
  // Both trainers share one id and type, so the second add updates the row instead of adding
  // another.
  EXPECT_EQ(written().get_devices().size(), 1u);
  EXPECT_EQ(count_logged("FakeTrainer registered and started"), 2u);

  // A slope reaches the simulated trainer as hundredths of a percent.
  run([this] { return manager->set_trainer_slope(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID, 4.5); });
  const Json params = *second->simulation_params_log();
  ASSERT_EQ(params.size(), 1u);
  // The key says percent, but the value is in hundredths: 4.5 * 100 = 450.
  EXPECT_EQ(params[0]["grade_pct"], 450.0);
}

TEST_F(DevicesTest, AnUnknownModeLeavesTheRunningSimulatedTrainerAlone) {
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
  auto running = fake_trainer(*manager);
  // The mode has to be checked before the running trainer is touched; replacing first and failing
  // afterwards would leave none.
  EXPECT_THROW(run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer("uphill_forever"); }), std::invalid_argument);
  EXPECT_EQ(fake_trainer(*manager), running);
  EXPECT_TRUE(on_loop([running] { return running->emitting(); }));
}

TEST_F(DevicesTest, AMonitorAddedBeforeTheTrainerKeepsItsBaseRate) {
  // The order matters here: the monitor comes first, and the 300 W trainer that joins later must
  // not move its rate from 130.
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_hrm(); });
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer("steady_state", 300.0); });
  auto hrm = std::dynamic_pointer_cast<ble::simulated::FakeHRM>(manager->controller(ble::manager::BLEDeviceManager::FAKE_HRM_ID));
  ASSERT_TRUE(hrm);
  EXPECT_EQ(on_loop([hrm] { return hrm->current_heart_rate(); }), 130);
}

TEST_F(DevicesTest, RemovingTheSimulatedTrainerDropsItsCacheButNotItsRow) {
  // Removing a trainer that is not there succeeds and still logs, which is why the count is
  // already 1 here and 2 at the end.
  run([this] { return manager->remove_fake_trainer(); });
  EXPECT_EQ(count_logged("FakeTrainer removed"), 1u);

  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });
  // Something has to be in the cache first, or its absence after the removal would prove nothing.
  ASSERT_TRUE(eventually([&] { return manager->get_measurements(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID).has_value(); }));
  auto trainer = fake_trainer(*manager);
  run([this] { return manager->remove_fake_trainer(); });
  EXPECT_FALSE(manager->has_controller(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID));
  // Unlike disconnecting a strap, which leaves its last measurement readable, removing the
  // simulated trainer clears its cache entry.
  EXPECT_FALSE(manager->get_measurements(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID));
  EXPECT_FALSE(on_loop([trainer] { return trainer->emitting(); }));
  EXPECT_TRUE(written().get_device(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID, "trainer"));
  EXPECT_EQ(count_logged("FakeTrainer removed"), 2u);
}

}  // namespace
}  // namespace tavrin::testing

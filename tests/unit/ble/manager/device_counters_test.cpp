// What the manager counts on each device and trainer as the radio and the
// drivers work: notifications, undecodable values, drops, commands.
#include "core/metrics.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

const std::string FAKE_TRAINER = ble::manager::BLEDeviceManager::FAKE_TRAINER_ID;

class DeviceCountersTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    start();
  }

  // A strap that sends only what the test gives it. The counters are the
  // process's, so each test takes an address of its own.
  std::shared_ptr<ScriptedPeripheral> strap(const std::string& address) {
    auto device = add_peripheral(std::make_shared<ScriptedPeripheral>(
        address, "Strap", std::vector<std::string>{HRM_SERVICE},
        std::vector<std::string>{ble::stack::heart_rate::MEASUREMENT_UUID}));
    connect(address, DeviceType::hrm);
    return device;
  }
  void send(const std::shared_ptr<ScriptedPeripheral>& device, ble::stack::Bytes value) {
    on_loop([device, value] {
      device->notify(ble::stack::heart_rate::MEASUREMENT_UUID, value);
      return true;
    });
  }
  static metrics::DeviceCounters& counted(const std::string& id) { return *metrics::registry().devices.get(id); }
};

TEST_F(DeviceCountersTest, CountsEveryNotificationAndEachOneThatDidNotDecode) {
  const std::string id = "C0:FF:EE:00:10:01";
  auto device = strap(id);
  // A value, one without even its flags byte, one with its flags and no
  // rate, and a value again.
  for (const auto& value : {ble::stack::Bytes{0x00, 72}, ble::stack::Bytes{}, ble::stack::Bytes{0x00}, ble::stack::Bytes{0x00, 73}})
    send(device, value);
  ASSERT_TRUE(eventually([&] { return counted(id).notifications.value() == 4; }));
  EXPECT_EQ(counted(id).decode_errors.value(), 2u);
  EXPECT_EQ(std::get<HrmMeasurements>(*manager->get_measurements(id)).heartRate, 73);
}

TEST_F(DeviceCountersTest, CountsALinkLostButNotOneLetGo) {
  const std::string id = "C0:FF:EE:00:10:02";
  auto device = strap(id);
  disconnect(id);
  EXPECT_EQ(counted(id).drops.value(), 0u);
  connect(id, DeviceType::hrm);
  on_loop([device] {
    device->drop_link();
    return true;
  });
  ASSERT_TRUE(eventually([&] { return counted(id).drops.value() == 1; }));
}

TEST_F(DeviceCountersTest, TimesEveryTrainerCommandAndCountsTheOnesThatFail) {
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer("steady_state", 150.0); });
  for (const double watts : {200.0, 210.0})
    run<ble::manager::TrainerCommandResult>(
        [this, watts] { return manager->command_trainer(FAKE_TRAINER, ble::drivers::TrainerMode::erg, watts); });
  const auto& trainer = *metrics::registry().trainers.get(FAKE_TRAINER);
  EXPECT_EQ(trainer.commands.value(), 2u);
  EXPECT_EQ(trainer.command_failures.value(), 0u);
  const auto latency = trainer.command_latency.read();
  EXPECT_EQ(latency.count, 2u);
  EXPECT_GE(latency.sum_s, 0.0);
}

}  // namespace
}  // namespace tavrin::testing

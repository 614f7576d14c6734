// A trainer's capabilities read through the BlueZ stack, against a mock
// bluetoothd on a private bus.
#include "ble/drivers/ftms_trainer_controller.h"
#include "bluez/mock_bluez.h"

namespace tavrin::testing {
namespace {

TEST_F(BluezTest, ATrainersCapabilitiesAreReadThroughBlueZ) {
  start();
  const auto read = [this](const std::shared_ptr<ble::stack::Client>& client) {
    return run<ble::drivers::TrainerCapabilities>([client]() -> net::awaitable<ble::drivers::TrainerCapabilities> {
      ble::drivers::FtmsTrainerController controller(client, [](const TrainerMeasurements&) {});
      co_await controller.read_capabilities();
      co_return controller.capabilities();
    });
  };
  const auto read_out = read(connected(TRAINER));
  EXPECT_EQ(read_out.source, ble::drivers::CapabilitySource::device);
  EXPECT_EQ(read_out.erg, (ble::drivers::ModeRange{true, 0.0, 2000.0, 1.0}));
  EXPECT_EQ(read_out.resistance, (ble::drivers::ModeRange{true, 0.0, 255.0, 10.0}));  // 0 to 100.0 levels in tenths
  EXPECT_EQ(read_out.slope, (ble::drivers::ModeRange{true, -20.0, 20.0, 0.1}));

  // A range BlueZ refuses to read leaves the field's limits in its place.
  mock().command(std::string("fail ") + TRAINER + " 2ad8 ReadValue org.bluez.Error.NotPermitted Read not permitted");
  const auto refused = read(connected(TRAINER));
  EXPECT_EQ(refused.source, ble::drivers::CapabilitySource::defaults);
  EXPECT_EQ(refused.erg, (ble::drivers::ModeRange{true, -32768.0, 32767.0, 1.0}));
  EXPECT_EQ(refused.slope, read_out.slope);
}

}  // namespace
}  // namespace tavrin::testing

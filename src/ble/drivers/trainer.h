#pragma once
#include <functional>
#include <memory>

#include "ble/drivers/device_controller.h"
#include "ble/stack/central.h"
#include "core/types/measurements.h"
#include "core/util/net.h"

namespace tavrin::ble::drivers {

// Timing lines and trace-log copies of the transmit lines; fixed at build time.
inline constexpr bool BLE_PROFILE_ENABLED = false;
inline constexpr bool BLE_TRANSMIT_LOG_ENABLED = false;

using TrainerCallback = std::function<void(const TrainerMeasurements&)>;

// FTMS, FE-C or a power meter, from the GATT services found on the
// connected `client`; FTMS wins over FE-C, and both over Cycling Power.
// Throws std::runtime_error naming the services present when none fits.
TrainerProtocol detect_protocol(const stack::Client& client);

// The driver of the protocol detect_protocol picks (and throws as it does),
// not yet started; sends nothing.
std::shared_ptr<DeviceController> make_trainer_controller(std::shared_ptr<stack::Client> client, TrainerCallback callback);

// Waits 2.0 s (the loop goes on meanwhile, and some trainers only take
// subscriptions once they have settled), makes the protocol's driver and
// returns it with its records already flowing into `callback`. Every failure
// reaches the caller.
net::awaitable<std::shared_ptr<DeviceController>> create_trainer_controller(std::shared_ptr<stack::Client> client,
                                                                           TrainerCallback callback);

}  // namespace tavrin::ble::drivers

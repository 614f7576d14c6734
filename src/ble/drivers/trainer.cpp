/*
 * Chooses a trainer driver from the services the connected device lists. create_trainer_controller
 * waits first, then detects, constructs and subscribes, so the service list is read only after the
 * wait.
 */
#include "ble/drivers/trainer.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "ble/drivers/fec_trainer_controller.h"
#include "ble/drivers/ftms_trainer_controller.h"
#include "ble/drivers/power_meter_adapter.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/uuid.h"
#include "core/runtime/clock.h"

namespace tavrin::ble::drivers {

TrainerProtocol detect_protocol(const stack::Client& client) {
  std::set<std::string> services;
  // Normalising lets the lookups below match however the device's UUIDs were written; the set also
  // drops duplicates and sorts the names for the error text.
  for (const auto& uuid : client.services()) services.insert(stack::normalize_uuid(uuid));
  if (services.contains(stack::ftms::SERVICE_UUID)) return TrainerProtocol::ftms;
  if (services.contains(stack::fec::SERVICE_UUID)) return TrainerProtocol::fec;
  if (services.contains(stack::cycling_power::SERVICE_UUID)) return TrainerProtocol::power_meter;

  std::string present;
  for (const auto& uuid : services) present += fmt::format("{}'{}'", present.empty() ? "" : ", ", uuid);
  // Doubled braces print as literal ones: services a and b read {'a', 'b'}, and an empty list
  // reads {}.
  throw std::runtime_error(fmt::format("No supported trainer protocol found. Services present: {{{}}}", present));
}

std::shared_ptr<DeviceController> make_trainer_controller(std::shared_ptr<stack::Client> client, TrainerCallback callback) {
  // Has to run before client is moved into a controller below.
  const TrainerProtocol protocol = detect_protocol(*client);
  if (protocol == TrainerProtocol::ftms)
    return std::make_shared<FtmsTrainerController>(std::move(client), std::move(callback));
  if (protocol == TrainerProtocol::fec)
    return std::make_shared<FecTrainerController>(std::move(client), std::move(callback));
  // Only power_meter is left here, as detect_protocol returns no other value.
  return std::make_shared<PowerMeterAdapter>(std::move(client), std::move(callback));
}

net::awaitable<std::shared_ptr<DeviceController>> create_trainer_controller(std::shared_ptr<stack::Client> client,
                                                                           TrainerCallback callback) {
  co_await runtime::sleep_for(runtime::Seconds(2.0));
  auto controller = make_trainer_controller(std::move(client), std::move(callback));
  co_await controller->start_notifications();
  co_return controller;
}

}  // namespace tavrin::ble::drivers

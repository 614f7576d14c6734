/*
 * Chooses how to drive a connected trainer from its GATT services and returns a controller that is
 * already subscribed. A device with only Cycling Power gets the adapter, the other protocols a
 * TrainerController, which runs detect_protocol again for itself.
 */
#include "ble/drivers/trainer.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "ble/drivers/power_meter_adapter.h"
#include "ble/drivers/trainer_controller.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/uuid.h"
#include "core/runtime/clock.h"

namespace tavrin::ble {

std::string detect_protocol(const Client& client) {
  // Normalised so that differently written UUIDs compare equal; the set also drops duplicates and
  // gives the error text a sorted order.
  std::set<std::string> services;
  for (const auto& uuid : client.services()) services.insert(normalize_uuid(uuid));
  if (services.contains(ftms::SERVICE_UUID)) return "ftms";
  if (services.contains(fec::SERVICE_UUID)) return "tacx_fec";
  if (services.contains(cycling_power::SERVICE_UUID)) return "power";

  std::string present;
  // The separator is empty for the first entry only, so services a and b read {'a', 'b'}.
  for (const auto& uuid : services) present += fmt::format("{}'{}'", present.empty() ? "" : ", ", uuid);
  throw std::runtime_error(fmt::format("No supported trainer protocol found. Services present: {{{}}}", present));
}

net::awaitable<std::shared_ptr<DeviceController>> create_trainer_controller(std::shared_ptr<Client> client,
                                                                           TrainerCallback callback) {
  co_await runtime::sleep_for(runtime::Seconds(2.0));
  // When nothing fits, this throws before any controller exists.
  if (detect_protocol(*client) == "power") {
    auto adapter = std::make_shared<PowerMeterAdapter>(std::move(client), std::move(callback));
    co_await adapter->start_notifications();
    co_return adapter;
  }
  auto controller = std::make_shared<TrainerController>(std::move(client), std::move(callback));
  co_await controller->start_notifications();
  co_return controller;
}

}  // namespace tavrin::ble

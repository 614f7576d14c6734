/*
 * Scans for advertising devices and answers a list merged from those heard, the rows already saved
 * and, if the preferences ask for them, the simulated ones. Both scans go through
 * _scan_radio_phase, which runs one radio task at a time, pauses the reconnects and resumes them
 * afterwards. Devices heard are then matched by type and submitted to the store, which is
 * refreshed before its rows are read. Entries sit in a map with upper-case ids in the keys, so a
 * device found by more than one route is listed once.
 */
#include <algorithm>
#include <stdexcept>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/util/number_text.h"
#include "core/util/text.h"
#include "storage/devices.h"

namespace tavrin::ble::manager {

using support::logger;

namespace {

// What the answer needs of one advertiser: its trimmed name and its
// services in lower case.
struct Heard {
  // Kept as it was heard; only the map keys are put in upper case.
  std::string address;
  std::string name;
  std::vector<std::string> services;
  std::string display_name() const { return name.empty() ? "Unknown Device" : name; }
};

// Gives one entry per advertisement, in the same order, with a missing name or service list left
// empty. Services are lowered here because _matches_type compares them exactly.
std::vector<Heard> heard_devices(const std::vector<stack::Advertisement>& advertisements) {
  std::vector<Heard> heard;
  for (const auto& ad : advertisements) {
    Heard device{ad.address, std::string(trim(ad.name.value_or(""))), {}};
    for (const auto& uuid : ad.service_uuids.value_or(std::vector<std::string>{})) device.services.push_back(ascii_lower(uuid));
    heard.push_back(std::move(device));
  }
  return heard;
}

ListedDevice discovered(const std::string& id, const std::string& name, std::string_view type, bool connected) {
  return ListedDevice{id, name, std::string(type), connected};
}

DeviceList as_list(const OrderedMap<std::string, ListedDevice>& entries) {
  DeviceList list;
  for (const auto& [key, entry] : entries.entries()) list.push_back(entry);
  return list;
}

const support::SimulatedDevice* const FAKE_DEVICES[] = {&support::SIMULATED_TRAINER,
                                                                 &support::SIMULATED_HRM};

// A scan of every type lists a device once, under the first of these that
// fits; never as a power meter.
const DeviceType LISTED_TYPES[] = {DeviceType::trainer, DeviceType::hrm, DeviceType::csc};

}  // namespace

// Expects the services in lower case already; the name may be in any case.
bool BLEDeviceManager::_matches_type(DeviceType device_type, const std::vector<std::string>& services,
                                     std::string_view name) {
  const auto advertises = [&](std::string_view uuid) {
    return std::find(services.begin(), services.end(), uuid) != services.end();
  };
  // Answers an empty view for a type with no entry in SERVICE_UUIDS.
  const auto service_of = [](DeviceType type) {
    for (const auto& [t, uuid] : SERVICE_UUIDS)
      if (t == type) return uuid;
    return std::string_view();
  };
  // The power service is enough to pass as a trainer, and so is a name hint when no known service
  // is advertised.
  if (device_type == DeviceType::trainer) {
    if (advertises(service_of(DeviceType::trainer)) || advertises(stack::fec::SERVICE_UUID) ||
        advertises(service_of(DeviceType::power)))
      return true;
    // Only the name is lowered, so a hint containing capitals would never match.
    const std::string lowered = ascii_lower(name);
    return std::any_of(TRAINER_NAME_HINTS.begin(), TRAINER_NAME_HINTS.end(),
                       [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
  }
  // Without the empty test, a type with no known service would match an advertiser that lists an
  // empty string.
  const auto uuid = service_of(device_type);
  return !uuid.empty() && advertises(uuid);
}

// Throws before anything changes when a scan is running. A task that is done but not yet cleared
// does not block the next scan.
BLEDeviceManager::ScanRun BLEDeviceManager::_begin_scan(runtime::Task::Body radio_phase) {
  if (active_scan_task_ && !active_scan_task_->done()) throw RadioBusy("A BLE scan is already in progress");
  ++scan_generation_;
  active_scan_task_ = runtime::Task::spawn(executor(), "scan", std::move(radio_phase));
  return ScanRun{scan_generation_, active_scan_task_};
}

// Clears the slot only if it still belongs to this run. After cancel_scan the generation no longer
// matches but the task does: run 5 is cancelled, the counter goes to 6, and the slot is still
// cleared. If a newer scan has started as 7 with its own task, neither matches and that scan is
// left alone.
void BLEDeviceManager::_finish_scan(const ScanRun& run) {
  if (scan_generation_ == run.generation || active_scan_task_ == run.task) active_scan_task_.reset();
}

// Answers false when no scan is running. Otherwise it asks the task to stop and returns without
// waiting for it; the slot is cleared by the scan's own caller in _finish_scan.
net::awaitable<bool> BLEDeviceManager::cancel_scan() {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  if (!active_scan_task_ || active_scan_task_->done()) co_return false;
  ++scan_generation_;
  active_scan_task_->cancel();
  co_return true;
}

net::awaitable<std::vector<stack::Advertisement>> BLEDeviceManager::_scan_radio_phase(double scan_timeout,
                                                                                     std::string log_line) {
  // Both lists are shared with the task's body, so they stay valid for whichever of the two frames
  // lasts longer.
  auto heard = std::make_shared<std::vector<stack::Advertisement>>();
  auto paused = std::make_shared<std::vector<DeviceType>>();
  // A RadioBusy thrown here leaves before any reconnect has been paused.
  const ScanRun run = _begin_scan([this, heard, paused, scan_timeout, log_line](runtime::Task&) -> net::awaitable<void> {
    // The radio is wanted whole: reconnect attempts would compete for it.
    for (const auto& [type, task] : reconnect_tasks_)
      if (!task->done()) paused->push_back(type);
    // The running types had to be noted before this call, since a cancelled task can no longer be
    // recognised as one that was running.
    co_await cancel_reconnects(std::nullopt, std::nullopt, true);
    logger().info("{}", log_line);
    // connect_device holds the same lock while it brings a link up, so the scan waits for that to
    // end.
    auto radio = co_await ble_lock_->acquire();
    *heard = co_await central_->discover(scan_timeout);
  });
  // Held back so that the slot is cleared and the paused reconnects resume after a failed or
  // cancelled scan too.
  std::exception_ptr failure;
  try {
    // Forwards a cancellation of this caller to the scan and waits for it.
    co_await run.task->join();
  } catch (...) {
    failure = std::current_exception();
  }
  _finish_scan(run);
  // The back-off of a device that dropped just before the scan was stopped
  // for the radio's sake, not given up: it resumes, as after a drop.
  for (const auto& type : *paused) start_reconnect_for_type(type);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*heard);
}

net::awaitable<DeviceList> BLEDeviceManager::scan_for_devices(DeviceType device_type, double scan_timeout) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  const auto advertisements = co_await _scan_radio_phase(
      scan_timeout,
      fmt::format("Scanning for {} (timeout={}s)...", device_type, seconds_text(scan_timeout)));

  // Each device heard is saved; the saved ones are then read from the
  // store's view, fresh from the file.
  OrderedMap<std::string, ListedDevice> entries;
  for (const auto& device : heard_devices(advertisements)) {
    if (!_matches_type(device_type, device.services, device.name)) continue;
    // The upper-case key makes aa:bb heard on the air and AA:BB in the store one entry.
    entries.set(ascii_upper(device.address), discovered(device.address, device.display_name(),
                                                        device_type_name(device_type), has_client(device.address)));
    storage_->submit({support::saved_row(device.address, device.display_name(), device_type)});
    logger().info("  Found via scan: {} ({})", device.display_name(), device.address);
  }
  co_await storage_->refresh();
  const auto saved = storage_->view();
  for (const auto& row : saved->devices) {
    // A device that was heard keeps its fresh entry; only saved rows of this type that were not
    // heard are added.
    if (parse_device_type(row.type) != device_type || entries.contains(ascii_upper(row.id))) continue;
    // A simulated device has a driver but no client, so either one counts as connected.
    entries.set(ascii_upper(row.id), discovered(row.id, row.name, row.type, has_client(row.id) || has_controller(row.id)));
    logger().info("  Included saved: {} ({})", row.name, row.id);
  }
  if (saved->preferences.show_fake_devices) {
    for (const auto* fake : FAKE_DEVICES) {
      // Skips a simulated device that the saved rows have already brought in.
      if (device_type != fake->type || entries.contains(ascii_upper(fake->id))) continue;
      entries.set(ascii_upper(fake->id),
                  discovered(fake->id, fake->name, device_type_name(fake->type), has_controller(fake->id)));
      storage_->submit({support::saved_row(fake->id, fake->name, fake->type)});
      logger().info("  Included fake {}: {}", device_type, fake->name);
    }
  }
  logger().info("Scan done — {} {} device(s)", entries.entries().size(), device_type);
  co_return as_list(entries);
}

net::awaitable<DeviceList> BLEDeviceManager::scan_all_devices(double scan_timeout) {
  TAVRIN_ASSERT_ON_LOOP(loop_->on_loop_thread());
  const auto advertisements = co_await _scan_radio_phase(
      scan_timeout, fmt::format("Scanning all device types (timeout={}s)...", seconds_text(scan_timeout)));

  // The type is part of the key, so one address saved under two types gives two entries, such as
  // trainer:AA:BB and hrm:AA:BB.
  const auto key = [](std::string_view type, const std::string& id) { return fmt::format("{}:{}", type, ascii_upper(id)); };
  OrderedMap<std::string, ListedDevice> entries;
  for (const auto& device : heard_devices(advertisements)) {
    for (const DeviceType& type : LISTED_TYPES) {
      if (!_matches_type(type, device.services, device.name)) continue;
      entries.set(key(device_type_name(type), device.address),
                  discovered(device.address, device.display_name(), device_type_name(type), has_client(device.address)));
      storage_->submit({support::saved_row(device.address, device.display_name(), type)});
      logger().info("  Found {}: {} ({})", type, device.display_name(), device.address);
      // Stops at the first type that fits: a device advertising both the trainer and the heart
      // rate service is listed and saved as a trainer only.
      break;
    }
  }
  co_await storage_->refresh();
  // The simulated devices go in before the saved rows here, the reverse of scan_for_devices, so
  // their own rows are skipped in the loop below.
  if (storage_->view()->preferences.show_fake_devices) {
    for (const auto* fake : FAKE_DEVICES) {
      const auto type = device_type_name(fake->type);
      if (entries.contains(key(type, fake->id))) continue;
      entries.set(key(type, fake->id), discovered(fake->id, fake->name, type, has_controller(fake->id)));
      storage_->submit({support::saved_row(fake->id, fake->name, fake->type)});
      logger().info("  Included fake {}: {}", fake->type, fake->name);
    }
  }
  // The view after the saves above: it holds the fake devices too.
  const auto saved = storage_->view();
  // Rows of every type are taken, including types that LISTED_TYPES leaves out.
  for (const auto& row : saved->devices) {
    if (entries.contains(key(row.type, row.id))) continue;
    entries.set(key(row.type, row.id), discovered(row.id, row.name, row.type, has_client(row.id) || has_controller(row.id)));
    logger().info("  Included saved {}: {} ({})", row.type, row.name, row.id);
  }
  logger().info("Scan done — {} device(s) total", entries.entries().size());
  co_return as_list(entries);
}

}  // namespace tavrin::ble::manager

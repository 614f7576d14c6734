#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "storage/devices.h"

namespace tavrin {

using manager_support::logger;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// What the answer needs of one advertiser: its trimmed name and its
// services in lower case.
struct Heard {
  std::string address;
  std::string name;
  std::vector<std::string> services;
  std::string display_name() const { return name.empty() ? "Unknown Device" : name; }
};

std::vector<Heard> heard_devices(const std::vector<ble::Advertisement>& advertisements) {
  std::vector<Heard> heard;
  for (const auto& ad : advertisements) {
    Heard device{ad.address, trimmed(ad.name.value_or("")), {}};
    for (const auto& uuid : ad.service_uuids.value_or(std::vector<std::string>{})) device.services.push_back(lower(uuid));
    heard.push_back(std::move(device));
  }
  return heard;
}

Json discovered(const std::string& id, const std::string& name, const std::string& type, bool connected) {
  return Json{{"id", id}, {"name", name}, {"type", type}, {"connected", connected}};
}

DeviceToSave to_save(const Json& entry) {
  return manager_support::device_row(entry["id"].get<std::string>(), entry["name"].get<std::string>(),
                                     entry["type"].get<std::string>());
}

Json as_list(const OrderedMap<std::string, Json>& entries) {
  Json list = Json::array();
  for (const auto& [key, entry] : entries.entries()) list.push_back(entry);
  return list;
}

struct FakeDevice {
  const char* id;
  const char* name;
  const char* type;
};
constexpr FakeDevice FAKE_DEVICES[] = {
    {BLEDeviceManager::FAKE_TRAINER_ID, "Fake Trainer", "trainer"},
    {BLEDeviceManager::FAKE_HRM_ID, "Fake HRM", "hrm"},
};

}  // namespace

bool BLEDeviceManager::_matches_type(std::string_view device_type, const std::vector<std::string>& services,
                                     std::string_view name) {
  const auto advertises = [&](std::string_view uuid) {
    return std::find(services.begin(), services.end(), uuid) != services.end();
  };
  const auto service_of = [](std::string_view type) {
    for (const auto& [t, uuid] : SERVICE_UUIDS)
      if (t == type) return uuid;
    return std::string_view();
  };
  if (device_type == "trainer") {
    if (advertises(service_of("trainer")) || advertises(TACX_FEC_UUID) || advertises(service_of("power"))) return true;
    const std::string lowered = lower(std::string(name));
    return std::any_of(TRAINER_NAME_HINTS.begin(), TRAINER_NAME_HINTS.end(),
                       [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
  }
  const auto uuid = service_of(device_type);
  return !uuid.empty() && advertises(uuid);
}

BLEDeviceManager::ScanRun BLEDeviceManager::_begin_scan(runtime::Task::Body radio_phase) {
  if (active_scan_task_ && !active_scan_task_->done()) throw std::runtime_error("A BLE scan is already in progress");
  ++scan_generation_;
  active_scan_task_ = runtime::Task::spawn(executor(), "scan", std::move(radio_phase));
  return ScanRun{scan_generation_, active_scan_task_};
}

void BLEDeviceManager::_finish_scan(const ScanRun& run) {
  if (scan_generation_ == run.generation || active_scan_task_ == run.task) active_scan_task_.reset();
}

net::awaitable<bool> BLEDeviceManager::cancel_scan() {
  if (!active_scan_task_ || active_scan_task_->done()) co_return false;
  ++scan_generation_;
  active_scan_task_->cancel();
  co_return true;
}

net::awaitable<std::vector<ble::Advertisement>> BLEDeviceManager::_scan_radio_phase(double scan_timeout,
                                                                                     std::string log_line) {
  auto heard = std::make_shared<std::vector<ble::Advertisement>>();
  auto paused = std::make_shared<std::vector<std::string>>();
  const ScanRun run = _begin_scan([this, heard, paused, scan_timeout, log_line](runtime::Task&) -> net::awaitable<void> {
    // The radio is wanted whole: reconnect attempts would compete for it.
    for (const auto& [type, task] : reconnect_tasks_)
      if (!task->done()) paused->push_back(type);
    co_await cancel_reconnects(std::nullopt, std::nullopt, true);
    logger().info("{}", log_line);
    auto radio = co_await ble_lock_->acquire();
    *heard = co_await central_->discover(scan_timeout);
  });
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

net::awaitable<Json> BLEDeviceManager::scan_for_devices(std::string device_type, double scan_timeout) {
  const auto advertisements = co_await _scan_radio_phase(
      scan_timeout,
      fmt::format("Scanning for {} (timeout={}s)...", device_type, manager_support::seconds_text(scan_timeout)));

  // Each device heard is saved before the next; the saved ones are then read
  // from the store's view, fresh from the file.
  OrderedMap<std::string, Json> entries;
  for (const auto& device : heard_devices(advertisements)) {
    if (!_matches_type(device_type, device.services, device.name)) continue;
    Json entry = discovered(device.address, device.display_name(), device_type, has_client(device.address));
    entries.set(upper(device.address), entry);
    co_await storage_->run(&DeviceStorage::save_device, to_save(entry));
    logger().info("  Found via scan: {} ({})", device.display_name(), device.address);
  }
  co_await storage_->refresh();
  const auto saved = storage_->view();
  for (const auto& row : saved->devices) {
    if (row.type != device_type || entries.contains(upper(row.id))) continue;
    entries.set(upper(row.id), discovered(row.id, row.name, row.type, has_client(row.id) || has_controller(row.id)));
    logger().info("  Included saved: {} ({})", row.name, row.id);
  }
  if (saved->preferences.show_fake_devices) {
    for (const auto& fake : FAKE_DEVICES) {
      if (device_type != fake.type || entries.contains(upper(fake.id))) continue;
      Json entry = discovered(fake.id, fake.name, fake.type, has_controller(fake.id));
      entries.set(upper(fake.id), entry);
      co_await storage_->run(&DeviceStorage::save_device, to_save(entry));
      logger().info("  Included fake {}: {}", device_type, fake.name);
    }
  }
  logger().info("Scan done — {} {} device(s)", entries.entries().size(), device_type);
  co_return as_list(entries);
}

net::awaitable<Json> BLEDeviceManager::scan_all_devices(double scan_timeout) {
  const auto advertisements = co_await _scan_radio_phase(
      scan_timeout, fmt::format("Scanning all device types (timeout={}s)...", manager_support::seconds_text(scan_timeout)));

  const auto key = [](std::string_view type, const std::string& id) { return fmt::format("{}:{}", type, upper(id)); };
  OrderedMap<std::string, Json> entries;
  for (const auto& device : heard_devices(advertisements)) {
    // Listed once, under the first type that fits; never as a power meter.
    for (const std::string type : {"trainer", "hrm", "csc"}) {
      if (!_matches_type(type, device.services, device.name)) continue;
      Json entry = discovered(device.address, device.display_name(), type, has_client(device.address));
      entries.set(key(type, device.address), entry);
      co_await storage_->run(&DeviceStorage::save_device, to_save(entry));
      logger().info("  Found {}: {} ({})", type, device.display_name(), device.address);
      break;
    }
  }
  co_await storage_->refresh();
  if (storage_->view()->preferences.show_fake_devices) {
    for (const auto& fake : FAKE_DEVICES) {
      if (entries.contains(key(fake.type, fake.id))) continue;
      Json entry = discovered(fake.id, fake.name, fake.type, has_controller(fake.id));
      entries.set(key(fake.type, fake.id), entry);
      co_await storage_->run(&DeviceStorage::save_device, to_save(entry));
      logger().info("  Included fake {}: {}", fake.type, fake.name);
    }
  }
  // The view after the saves above: it holds the fake devices too.
  const auto saved = storage_->view();
  for (const auto& row : saved->devices) {
    if (entries.contains(key(row.type, row.id))) continue;
    entries.set(key(row.type, row.id), discovered(row.id, row.name, row.type, has_client(row.id) || has_controller(row.id)));
    logger().info("  Included saved {}: {} ({})", row.type, row.name, row.id);
  }
  logger().info("Scan done — {} device(s) total", entries.entries().size());
  co_return as_list(entries);
}

}  // namespace tavrin

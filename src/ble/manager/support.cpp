/*
 * Gives the manager's sources one log channel, one wording for failures and ready-made store
 * changes.
 */
#include "ble/manager/support.h"

#include "ble/manager/manager.h"
#include "core/logging_setup.h"
#include "core/runtime/errors.h"
#include "storage/devices.h"

namespace tavrin::ble::manager::support {

// These are visible to other sources only through the extern declarations in the header: a
// namespace-scope const is otherwise local to its file.
const SimulatedDevice SIMULATED_TRAINER{BLEDeviceManager::FAKE_TRAINER_ID, "Fake Trainer", DeviceType::trainer};
const SimulatedDevice SIMULATED_HRM{BLEDeviceManager::FAKE_HRM_ID, "Fake HRM", DeviceType::hrm};

spdlog::logger& logger() {
  static const auto channel = logging::channel("tavrin.ble.manager");
  return *channel;
}

std::string describe(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined behaviour, so no error gives an empty text.
  if (!error) return {};
  try {
    // Rethrown to learn its type. The first matching handler wins, so the specific kinds stand
    // before std::exception.
    std::rethrow_exception(error);
  } catch (const runtime::Timeout&) {
    return "timed out";
  } catch (const runtime::Cancelled&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Only builds the change, stamped with the present time; the caller has to submit it.
storage::StoreChange saved_row(std::string id, std::string name, DeviceType type) {
  storage::DeviceToSave row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.type = device_type_name(type);
  return storage::SaveDevice{std::move(row), storage::DeviceStorage::now()};
}

}  // namespace tavrin::ble::manager::support

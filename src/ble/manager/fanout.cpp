/*
 * Carries each record a driver produces to the code that wants it, and builds and registers the
 * drivers that produce them. A set-up function pairs a driver factory with a record callback, and
 * _setup_driver awaits that factory and publishes the result in controllers_. A record goes
 * through the cleaner, into the cache, to the device's callbacks in the order they were added, and
 * last to the observer. The cache, the callback registry and the controllers share mutex_, which
 * is not recursive, so it is let go before a consumer runs.
 */
#include <algorithm>

#include "ble/drivers/cscp.h"
#include "ble/drivers/hrm.h"
#include "ble/drivers/trainer.h"
#include "ble/manager/manager.h"
#include "ble/manager/support.h"
#include "core/runtime/clock.h"
#include "core/runtime/settle.h"

namespace tavrin::ble::manager {

using support::describe;
using support::logger;

// The returned function holds a bare `this` beside its own copy of the id, so it must not be
// called once the manager is gone.
template <class Record>
std::function<void(const Record&)> BLEDeviceManager::_record_callback(const std::string& device_id) {
  // Made once per link: what the last link sent is not held over to this one.
  cleaner_.forget(device_id);
  return [this, device_id](const Record& record) {
    const Measurement data{cleaner_.clean(device_id, record)};
    // Cached first, so that a callback reading the cache sees its own record.
    _store_measurement(device_id, data);
    _fire_callbacks(device_id, data);
  };
}

// manager.h only declares the template and its body is here, so these instantiations are what
// another source file links against.
template std::function<void(const TrainerMeasurements&)> BLEDeviceManager::_record_callback<TrainerMeasurements>(
    const std::string&);
template std::function<void(const HrmMeasurements&)> BLEDeviceManager::_record_callback<HrmMeasurements>(
    const std::string&);
template std::function<void(const CscMeasurements&)> BLEDeviceManager::_record_callback<CscMeasurements>(
    const std::string&);

// The record and its arrival time change under one lock, so that no reader holding mutex_ sees a
// new record beside an old time.
void BLEDeviceManager::_store_measurement(const std::string& device_id, const Measurement& data) {
  const double now = runtime::loop_time();
  std::lock_guard lock(mutex_);
  measurements_.insert_or_assign(device_id, data);
  last_data_at_[device_id] = now;
}

void BLEDeviceManager::_fire_callbacks(const std::string& device_id, const Measurement& data) {
  std::vector<MeasurementCallbackPtr> callbacks;
  MeasurementObserver observer;
  {
    // Copies are taken so that the calls below run unlocked: a callback may add or remove
    // callbacks or read the cache, each of which locks mutex_ and would otherwise deadlock. The
    // copied pointers also keep a callback alive when it is removed meanwhile; it may then still
    // get this one record.
    std::lock_guard lock(mutex_);
    if (auto it = measurement_callbacks_.find(device_id); it != measurement_callbacks_.end()) callbacks = it->second;
    observer = measurement_observer_;
  }
  for (const auto& callback : callbacks) {
    // Caught one by one, so that a callback that throws costs neither the later callbacks nor the
    // observer this record, and its exception does not reach the driver that called.
    try {
      callback->fn(data);
    } catch (...) {
      logger().warn("Measurement callback error for {}: {}", device_id, describe(std::current_exception()));
    }
  }
  if (!observer) return;
  try {
    observer(device_id, data);
  } catch (...) {
    logger().warn("Measurement observer error for {}: {}", device_id, describe(std::current_exception()));
  }
}

void BLEDeviceManager::set_measurement_observer(MeasurementObserver observer) {
  std::lock_guard lock(mutex_);
  measurement_observer_ = std::move(observer);
}

net::awaitable<void> BLEDeviceManager::_setup_driver(std::string kind, std::string device_id,
                                                     net::awaitable<std::shared_ptr<drivers::DeviceController>> factory) {
  std::shared_ptr<drivers::DeviceController> driver;
  // The outcome comes back as a value, so that a cancelled set-up can be told from a failed one
  // before the exception goes on to the caller.
  const auto made = co_await runtime::settle(std::move(factory), driver);
  if (made.failed()) {
    // A cancelled set-up is not a failed one: it passes on without a word.
    if (!made.stopped) logger().error("Failed to set up {} for {}: {}", kind, device_id, describe(made.failure));
    std::rethrow_exception(made.failure);
  }
  // Reached only when the factory has succeeded; until then controller() does not return this
  // driver. The watchdog is woken afterwards, since it watches links that have a registered
  // driver.
  _register_controller(device_id, std::move(driver));
  _wake_watchdog();
  logger().info("{} ready for {}", kind, device_id);
}

net::awaitable<std::shared_ptr<drivers::DeviceController>> BLEDeviceManager::_create_trainer(
    std::shared_ptr<stack::Client> client, std::string device_id) {
  auto driver =
      co_await drivers::create_trainer_controller(std::move(client), _record_callback<TrainerMeasurements>(device_id));
  // Commands are clamped to the capabilities from the first one on, the
  // restored target included.
  if (auto* trainer = driver->trainer()) {
    // Set before the capabilities are awaited, so that events the trainer reports during that read
    // are passed on too.
    trainer->set_event_handler(
        [this, device_id](const drivers::TrainerEvent& event) { _on_trainer_event(device_id, event); });
    co_await trainer->read_capabilities();
    // Power past what the trainer says it makes is a glitch; without its
    // word, a power meter's ceiling stands.
    if (const auto capabilities = trainer->capabilities();
        capabilities.source == drivers::CapabilitySource::device && capabilities.erg.max)
      cleaner_.set_max_power(device_id, *capabilities.erg.max);
    // Awaited before the driver is returned, and so before _setup_driver registers it: an
    // exception here fails the whole set-up.
    co_await _restore_target(*trainer, device_id);
  }
  co_return driver;
}

net::awaitable<void> BLEDeviceManager::_setup_trainer(std::shared_ptr<stack::Client> client, std::string device_id) {
  co_await _setup_driver("TrainerController", device_id, _create_trainer(std::move(client), device_id));
}

net::awaitable<void> BLEDeviceManager::_setup_hrm(std::shared_ptr<stack::Client> client, std::string device_id) {
  // The callback is made before the factory is awaited, so the cleaner has let go of the old
  // link's values by the time the new driver can send a record.
  auto factory = drivers::create_heart_rate_monitor(std::move(client), _record_callback<HrmMeasurements>(device_id));
  co_await _setup_driver("HeartRateMonitor", device_id, std::move(factory));
}

net::awaitable<void> BLEDeviceManager::_setup_csc(std::shared_ptr<stack::Client> client, std::string device_id) {
  auto factory = drivers::create_speed_cadence_sensor(std::move(client), _record_callback<CscMeasurements>(device_id));
  co_await _setup_driver("SpeedCadenceSensor", device_id, std::move(factory));
}

void BLEDeviceManager::_register_controller(const std::string& device_id,
                                            std::shared_ptr<drivers::DeviceController> controller) {
  // The replaced driver is released after the lock: its destructor is not
  // something to run while request threads wait.
  std::shared_ptr<drivers::DeviceController> replaced;
  // Declared after `replaced` and so destroyed before it: that order is what frees the mutex
  // before the old driver's reference goes.
  std::lock_guard lock(mutex_);
  if (const auto* old = controllers_.find(device_id)) replaced = *old;
  controllers_.set(device_id, std::move(controller));
}

std::shared_ptr<drivers::DeviceController> BLEDeviceManager::_take_controller(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  // Ownership goes to the caller, so the driver is let go there and not under this lock. Null
  // means none was registered.
  return controllers_.take(device_id).value_or(nullptr);
}

std::optional<Measurement> BLEDeviceManager::get_measurements(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = measurements_.find(device_id); it != measurements_.end()) return it->second;
  return std::nullopt;
}

void BLEDeviceManager::add_measurement_callback(const std::string& device_id, MeasurementCallbackPtr callback) {
  std::lock_guard lock(mutex_);
  auto& callbacks = measurement_callbacks_[device_id];
  // Compared by pointer alone: two callbacks that are both marked "stream" are both kept here,
  // while one pointer given twice is called once per record.
  if (std::find(callbacks.begin(), callbacks.end(), callback) == callbacks.end()) callbacks.push_back(std::move(callback));
}

bool BLEDeviceManager::add_measurement_callback_once(const std::string& device_id, MeasurementCallbackPtr callback) {
  std::lock_guard lock(mutex_);
  auto& callbacks = measurement_callbacks_[device_id];
  const bool present = std::any_of(callbacks.begin(), callbacks.end(), [&](const MeasurementCallbackPtr& held) {
    // With one callback marked "stream" held, another pointer marked "stream" is refused; two
    // different pointers with empty marks are both kept. Search and insertion share one lock, so
    // two threads adding the same mark cannot both succeed.
    return held == callback || (!callback->mark.empty() && held->mark == callback->mark);
  });
  if (present) return false;
  callbacks.push_back(std::move(callback));
  return true;
}

void BLEDeviceManager::remove_measurement_callback(const std::string& device_id,
                                                   const MeasurementCallbackPtr& callback) {
  std::lock_guard lock(mutex_);
  // An unknown id or pointer changes nothing. The device's entry stays in the map even when its
  // list becomes empty.
  if (auto it = measurement_callbacks_.find(device_id); it != measurement_callbacks_.end()) std::erase(it->second, callback);
}

}  // namespace tavrin::ble::manager

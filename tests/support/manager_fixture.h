#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/manager/manager.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/sim/peripheral.h"
#include "ble/stack/sim/radio.h"
#include "core/runtime/clock.h"
#include "storage/devices.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scripted_peripheral.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

inline const std::string HRM_SERVICE = ble::stack::heart_rate::SERVICE_UUID;
inline const std::string CSC_SERVICE = ble::stack::csc::SERVICE_UUID;
inline const std::string POWER_SERVICE = ble::stack::cycling_power::SERVICE_UUID;
inline const std::string FTMS_SERVICE = ble::stack::ftms::SERVICE_UUID;
inline const std::string FEC_SERVICE = ble::stack::fec::SERVICE_UUID;

inline ble::manager::MeasurementCallbackPtr callback(std::function<void(const Measurement&)> fn, std::string mark = "") {
  return std::make_shared<const ble::manager::MeasurementCallback>(ble::manager::MeasurementCallback{std::move(fn), std::move(mark)});
}

// A manager on its own loop, a simulated radio and a store in a temporary
// directory. Waits of the loop run 100 times faster than written, so the
// 2 s trainer set-up takes 20 ms and a back-off of 30 s takes 0.3 s.
class ManagerTest : public ::testing::Test {
 protected:
  static constexpr double TIME_SCALE = 0.01;

  void SetUp() override {
    runtime::set_time_scale(TIME_SCALE);
    // At this scale the silent-link watchdog's 10 s are 0.1 s, which a
    // loaded machine can stall through; its own tests switch it on.
    store->set_silent_link_reconnect_s(0);
  }
  void TearDown() override {
    manager.reset();
    runtime::set_time_scale(1.0);
  }

  // Builds the manager; `prepare` sees the radio before the probe runs.
  void start(std::function<void(ble::stack::sim::Radio&)> prepare = {}) {
    manager = std::make_unique<ble::manager::BLEDeviceManager>(store, [this, prepare](net::any_io_executor loop) {
      radio = std::make_shared<ble::stack::sim::Radio>(loop);
      if (prepare) prepare(*radio);
      return radio;
    });
  }

  // Runs `fn` on the loop and waits for it: the radio and its peripherals
  // belong to the loop thread.
  template <class F>
  auto on_loop(F fn) {
    using T = decltype(fn());
    return manager->run_ble<T>([fn]() -> net::awaitable<T> { co_return fn(); }, 5.0);
  }

  template <class T>
  T run(std::function<net::awaitable<T>()> op, double timeout = 10.0) {
    return manager->run_ble<T>(std::move(op), timeout);
  }
  void run(std::function<net::awaitable<void>()> op, double timeout = 10.0) {
    manager->run_ble<void>(std::move(op), timeout);
  }

  template <class P>
  std::shared_ptr<P> add_peripheral(std::shared_ptr<P> peripheral) {
    on_loop([this, peripheral] {
      radio->add(peripheral);
      return true;
    });
    return peripheral;
  }

  void connect(const std::string& id, DeviceType type) {
    run([this, id, type] { return manager->connect_device(id, type); });
  }
  void disconnect(const std::string& id) {
    run([this, id] { return manager->disconnect_device(id); });
  }

  void save(const std::string& id, const std::string& name, const std::string& type, std::int64_t last_connected,
            bool marked = false) {
    storage::DeviceToSave row;
    row.id = id;
    row.name = name;
    row.type = type;
    row.last_connected = last_connected;
    row.settings = Json{{"auto_connect", marked}};
    store->save_device(row);
  }

  // The store as written: what the manager queued has landed in the file.
  storage::DeviceStorage& written() {
    EXPECT_TRUE(store->flush(std::chrono::seconds(5)));
    return *store;
  }

  bool logged(const std::string& line) const { return log.contains(line); }
  std::size_t count_logged(const std::string& line) const { return log.count(line); }
  // Lines that begin with `prefix`, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) const { return log.starting_with(prefix); }

  TempDir dir;
  std::shared_ptr<storage::DeviceStorage> store = std::make_shared<storage::DeviceStorage>(dir / "devices.db");
  LogCapture log{"tavrin.ble.manager"};
  std::shared_ptr<ble::stack::sim::Radio> radio;  // loop thread only, past start()
  std::unique_ptr<ble::manager::BLEDeviceManager> manager;
};

}  // namespace tavrin::testing

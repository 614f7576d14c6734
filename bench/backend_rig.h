#pragma once
// The whole backend in the benchmark's own process: the device manager on a
// simulated radio, every API route, the live stream and the HTTP/Socket.IO
// server on 127.0.0.1. In one process, a device's notification and a
// client's arrival can be stamped on the same steady clock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/app.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/live_stream.h"
#include "api/socketio/server.h"
#include "ble/manager/manager.h"
#include "ble/stack/sim/csc_sensor.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "ble/stack/sim/radio.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

inline constexpr double NOTIFY_INTERVAL_S = 0.05;  // 20 Hz
inline constexpr const char* TRAINER = "C0:FF:EE:00:00:04";

struct Device {
  const char* address;
  DeviceType type;
};
inline const Device DEVICES[] = {{"C0:FF:EE:00:00:01", DeviceType::hrm},
                                     {"C0:FF:EE:00:00:02", DeviceType::csc},
                                     {"C0:FF:EE:00:00:03", DeviceType::trainer},
                                     {TRAINER, DeviceType::trainer}};

// When each device produced each of its values.
class SendTimes {
 public:
  void add(const std::string& address, Clock::time_point at) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard lock(mutex_);
    times_[address].push_back(at);
    wall_ms_[address].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  }
  // The latest value sent at or before `arrived`.
  std::optional<Clock::time_point> matching(const std::string& address, Clock::time_point arrived) {
    std::lock_guard lock(mutex_);
    const auto& times = times_[address];
    const auto it = std::upper_bound(times.begin(), times.end(), arrived);
    if (it == times.begin()) return std::nullopt;
    return *std::prev(it);
  }

  // Every value: when it was made, and the wall clock then in ms (what the
  // value's "ts" field carries, give or take a millisecond).
  std::map<std::string, std::vector<std::pair<Clock::time_point, std::int64_t>>> all() {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::pair<Clock::time_point, std::int64_t>>> values;
    for (const auto& [address, times] : times_)
      for (std::size_t i = 0; i < times.size(); ++i) values[address].emplace_back(times[i], wall_ms_[address][i]);
    return values;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> times_;
  std::map<std::string, std::vector<std::int64_t>> wall_ms_;
};

// A simulated device that streams at 20 Hz and stamps each value it makes.
template <class Base>
class Stamped : public Base {
 public:
  Stamped(SendTimes& sent, std::string address, std::string name)
      : Base(address, std::move(name)), sent_(sent), address_(std::move(address)) {
    this->notify_interval_s = NOTIFY_INTERVAL_S;
  }

 protected:
  ble::stack::Bytes next_value(double step_s) override {
    sent_.add(address_, Clock::now());
    return Base::next_value(step_s);
  }

 private:
  SendTimes& sent_;
  std::string address_;
};

inline std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
  return pattern;
}

class Backend {
 public:
  // The FTMS trainer answers its control point at once, so a command's
  // round trip is the backend's own time.
  Backend()
      : directory_(temporary_directory()),
        manager_(std::make_shared<storage::DeviceStorage>(directory_ / "devices.db"),
                 [this](net::any_io_executor loop) {
                   auto radio = std::make_shared<ble::stack::sim::Radio>(loop);
                   radio->add(std::make_shared<Stamped<ble::stack::sim::HrmStrap>>(sent, DEVICES[0].address, "Bench HRM"));
                   radio->add(std::make_shared<Stamped<ble::stack::sim::CscSensor>>(sent, DEVICES[1].address, "Bench CSC"));
                   radio->add(std::make_shared<Stamped<ble::stack::sim::PowerMeterPeripheral>>(sent, DEVICES[2].address,
                                                                                         "Bench Power"));
                   auto trainer = std::make_shared<Stamped<ble::stack::sim::FtmsTrainer>>(sent, DEVICES[3].address, "Bench FTMS");
                   trainer->response_delay_s = 0.0;
                   radio->add(trainer);
                   return radio;
                 }),
        ride_(manager_),
        context_{manager_, [this](const std::string& event, const Json& payload) { sockets_.emit(event, payload); },
                 ride_},
        server_(router_, &sockets_) {
    api::register_routes(router_, context_);
    server_.listen("127.0.0.1", 0);
    server_thread_ = std::thread([this] { server_.run(); });
  }

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  ~Backend() {
    server_.stop();
    server_thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Connects `devices` as the connect endpoint would and starts their live
  // stream.
  void connect(std::span<const Device> devices) {
    for (const auto& device : devices) {
      manager_.run_ble<void>([this, device] { return manager_.connect_device(device.address, device.type); }, 30.0);
      manager_.storage().update_last_connected(device.address, std::string(device_type_name(device.type)));
      api::_register_measurement_callback(context_, device.address);
    }
  }

  unsigned short port() const { return server_.port(); }
  api::socketio::Server& sockets() { return sockets_; }

  SendTimes sent;

 private:
  std::filesystem::path directory_;
  // The Socket.IO server outlives the manager, whose callbacks emit on it.
  api::socketio::Server sockets_;
  api::http::Router router_;
  ble::manager::BLEDeviceManager manager_;
  ride::RideControl ride_;
  api::ApiContext context_;
  api::http::Server server_;
  std::thread server_thread_;
};

}  // namespace tavrin::bench

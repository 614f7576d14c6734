#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ble/drivers/trainer.h"
#include "ble/drivers/trainer_cadence_filter.h"
#include "ble/drivers/trainer_log.h"
#include "core/runtime/clock.h"

namespace tavrin::ble::drivers {

// What a simulation command sends, every default filled in, in the units of
// FTMS: wind speed 0.001 m/s, grade 0.01 %, rolling resistance 0.0001, wind
// resistance coefficient 0.01 kg/m.
struct SimulationValues {
  double wind_speed = 0;
  double grade = 0;
  double crr = 0;
  double cw = 0;
  std::optional<codec::fec::UserConfiguration> user{};
};

// What the FTMS and the FE-C trainer controllers share, so that each states
// only what its protocol sends and reads: the records (time stamp, cadence
// filter, the callback and its failure line), the capability read within
// its wait, and the command log lines. Logs on "tavrin.ble.trainer".
class TrainerController : public DeviceController, public TrainerControlInterface {
 public:
  net::awaitable<void> start_notifications() final;
  bool has_stop() const override { return true; }
  TrainerControlInterface* trainer() override { return this; }

  // Until read_capabilities, the protocol's defaults.
  TrainerCapabilities capabilities() const override { return capabilities_; }
  // All within CAPABILITIES_WAIT: what has not come by then, or could not be
  // read, keeps the protocol's limits.
  net::awaitable<void> read_capabilities() final;
  static constexpr runtime::Seconds CAPABILITIES_WAIT{3.0};

  net::awaitable<void> set_target_power(int watts) final;
  net::awaitable<void> set_target_resistance(int level) final;
  net::awaitable<void> set_simulation_params(SimulationParams params) final;
  net::awaitable<void> set_target_incline(int inclination) final;

 protected:
  // `defaults` are the protocol's capabilities before anything is read,
  // and name the protocol. Sends nothing.
  TrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback,
                    TrainerCapabilities defaults);

  const std::shared_ptr<stack::Client>& client() const noexcept { return client_; }
  std::string_view protocol_name() const noexcept { return protocol_log_name(capabilities_.protocol); }

  // Hands the protocol's data to its handlers and turns it on.
  virtual net::awaitable<void> subscribe() = 0;
  // Reads what the trainer tells of its capabilities, keeping each answer
  // as it comes: the read is cancelled when the wait runs out.
  virtual net::awaitable<void> read_capability_answers() = 0;
  // The capabilities from the answers kept so far.
  virtual TrainerCapabilities capabilities_from_answers() const = 0;

  virtual net::awaitable<void> send_target_power(int watts) = 0;
  virtual net::awaitable<void> send_target_resistance(int level) = 0;
  // Each write is a step of `profile`.
  virtual net::awaitable<void> send_simulation(SimulationValues values, ProfileTimer& profile) = 0;
  virtual net::awaitable<void> send_target_incline(int inclination) = 0;

  // A record stamped now, with the cadence filtered against `power`.
  TrainerMeasurements new_record(std::optional<double> cadence, std::optional<double> power);

  // Hands the record `build` makes to the callback. A failure of either is
  // logged as "Error handling {source} data: ..." and drops the record.
  template <typename Build>
  void deliver(const char* source, Build build) {
    try {
      measurement_callback_(build());
    } catch (const std::exception& e) {
      log_record_failure(source, e);
    }
  }

  // Reads one value into `out`; a failure other than a cancellation is
  // logged and leaves it absent, and the protocol's limit stands in for it.
  template <typename T>
  net::awaitable<void> read_into(std::optional<T>& out, net::awaitable<std::optional<T>> read, const char* what) {
    try {
      out = co_await std::move(read);
    } catch (const std::exception& e) {
      log_read_failure(what, e);
    }
  }

 private:
  static void log_record_failure(const char* source, const std::exception& e);
  // Rethrows the exception being handled when it is a cancellation.
  void log_read_failure(const char* what, const std::exception& e) const;

  std::shared_ptr<stack::Client> client_;
  TrainerCallback measurement_callback_;
  TrainerCapabilities capabilities_;
  CadenceFilter cadence_filter_;
};

}  // namespace tavrin::ble::drivers

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ble/codec/ftms_codec.h"
#include "ble/codec/ftms_status.h"
#include "ble/stack/central.h"
#include "ble/stack/gatt_uuids.h"
#include "core/runtime/async_lock.h"
#include "core/runtime/clock.h"
#include "core/runtime/event.h"

namespace tavrin::ble::protocols::ftms {

// A control point procedure that the trainer answered with a result other
// than success. The message names both: "Set Target Power failed: Control
// Not Permitted".
class ProcedureFailed : public std::runtime_error {
 public:
  ProcedureFailed(std::uint8_t op_code, std::uint8_t result_code);
  std::uint8_t op_code() const noexcept { return op_code_; }
  std::uint8_t result_code() const noexcept { return result_code_; }

 private:
  std::uint8_t op_code_;
  std::uint8_t result_code_;
};

// A control point procedure that the trainer did not answer in time.
class ProcedureTimedOut : public std::runtime_error {
 public:
  ProcedureTimedOut(std::uint8_t op_code, runtime::Seconds waited);
};

// The Fitness Machine Service client on one connected device. Control point
// procedures are transactions: one at a time per trainer (later callers wait
// their turn), each answered by the indication that carries its op code, or
// failed after the response wait. A trainer may still answer a procedure
// after that wait and refuses writes until it has, so the next procedure
// first waits up to as long again for that late answer. The trainer refuses
// writes until control point indications are on, so
// enable_control_point_indications() comes first.
class FtmsClient {
 public:
  using IndoorBikeDataHandler = std::function<void(const codec::ftms::IndoorBikeData&)>;
  using MachineStatusHandler = std::function<void(const codec::ftms::MachineStatus&)>;
  using TrainingStatusHandler = std::function<void(const codec::ftms::TrainingStatus&)>;

  // About 2 s: a trainer answers within a few hundred milliseconds, and a
  // slope command must fail clearly well inside its caller's 3 s budget.
  // The wait is stretched by runtime::time_scale like every wait of the loop.
  static constexpr runtime::Seconds DEFAULT_RESPONSE_TIMEOUT{2.0};

  explicit FtmsClient(std::shared_ptr<stack::Client> client, runtime::Seconds response_timeout = DEFAULT_RESPONSE_TIMEOUT);
  FtmsClient(const FtmsClient&) = delete;
  FtmsClient& operator=(const FtmsClient&) = delete;
  ~FtmsClient();

  void set_indoor_bike_data_handler(IndoorBikeDataHandler handler) { on_indoor_bike_data_ = std::move(handler); }
  // Subscribes to Indoor Bike Data; each notification reaches the handler
  // decoded. Notifications too short to carry their flags are dropped.
  net::awaitable<void> start_indoor_bike_data();

  void set_machine_status_handler(MachineStatusHandler handler) { on_machine_status_ = std::move(handler); }
  void set_training_status_handler(TrainingStatusHandler handler) { on_training_status_ = std::move(handler); }
  // Subscribes to Fitness Machine Status and Training Status, whichever the
  // trainer has; values that cannot be read are dropped.
  net::awaitable<void> start_status_notifications();

  // Subscribes to the control point's indications; once per link, later
  // calls return at once.
  net::awaitable<void> enable_control_point_indications();

  net::awaitable<void> request_control();
  net::awaitable<void> reset();
  net::awaitable<void> start_or_resume();
  net::awaitable<void> stop_or_pause(codec::ftms::StopOrPause what);
  net::awaitable<void> set_target_power(std::int64_t watts);
  net::awaitable<void> set_target_resistance_level(std::int64_t level);
  net::awaitable<void> set_target_inclination(std::int64_t inclination);
  net::awaitable<void> set_indoor_bike_simulation_parameters(codec::ftms::SimulationParameters params);
  net::awaitable<void> spin_down_control(codec::ftms::SpinDown what);
  // Spin Down Control, Start: the speed window the trainer answers with.
  // Throws as every procedure does, and when the answer carries no window.
  net::awaitable<codec::ftms::SpinDownWindow> start_spin_down();

  // nullopt when the trainer lacks the characteristic; throws when what it
  // answers cannot be read.
  net::awaitable<std::optional<codec::ftms::PowerRange>> read_supported_power_range();
  net::awaitable<std::optional<codec::ftms::ResistanceRange>> read_supported_resistance_level_range();
  net::awaitable<std::optional<codec::ftms::InclinationRange>> read_supported_inclination_range();
  net::awaitable<std::optional<codec::ftms::Features>> read_fitness_machine_feature();

 private:
  struct Pending;

  // Writes one procedure and waits for its answer. Throws ProcedureFailed,
  // ProcedureTimedOut, or the write's own failure.
  net::awaitable<codec::ftms::ControlPointResponse> run_procedure(codec::ftms::Bytes request);
  void on_control_point(std::span<const std::uint8_t> value);
  template <typename T>
  net::awaitable<std::optional<T>> read_decoded(const char* characteristic, const char* what,
                                                codec::Decoded<T> (*decode)(std::span<const std::uint8_t>));

  std::shared_ptr<stack::Client> client_;
  runtime::Seconds response_timeout_;
  IndoorBikeDataHandler on_indoor_bike_data_;
  MachineStatusHandler on_machine_status_;
  TrainingStatusHandler on_training_status_;
  bool indications_enabled_ = false;
  runtime::AsyncLock procedure_lock_;
  // The procedure awaiting its answer; after its wait ran out, the one whose
  // answer the trainer may still send.
  std::shared_ptr<Pending> pending_;
  // Handlers given to the client hold this weakly: it may outlive us.
  std::shared_ptr<FtmsClient*> self_;
};

}  // namespace tavrin::ble::protocols::ftms

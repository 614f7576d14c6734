#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "ble/drivers/device_controller.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/types/measurements.h"

namespace tavrin::ble::simulated {

// How the simulated trainer's power moves over time.
enum class FakeTrainerMode { STEADY_STATE, SINE_WAVE, RAMP, INTERVAL };

// "steady_state", "sine_wave", "ramp" or "interval"; anything else throws
// std::invalid_argument ("'foo' is not a valid FakeTrainerMode").
FakeTrainerMode parse_fake_trainer_mode(std::string_view value);
// The qualified name the logs show ("FakeTrainerMode.STEADY_STATE").
std::string_view qualified_name(FakeTrainerMode mode);

struct FakeTrainerOptions {
  FakeTrainerMode mode = FakeTrainerMode::STEADY_STATE;
  double steady_power = 150.0;  // W
  double sine_min = 100.0;      // W
  double sine_max = 300.0;      // W
  double sine_period_s = 30.0;
  double ramp_start = 100.0;  // W
  double ramp_end = 300.0;    // W
  double ramp_duration_s = 60.0;
  double interval_high = 300.0;  // W
  double interval_low = 100.0;   // W
  double interval_work_s = 30.0;
  double interval_rest_s = 30.0;
  double emit_hz = 1.0;  // records per second
  double driven_factor = 5.0;
  // Monotonic seconds, for elapsed times and the log's time stamps.
  std::function<double()> clock = runtime::monotonic_time;
};

// One simulation-parameter command as the simulated trainer received it.
struct SimulationParamsLog {
  double timestamp = 0.0;  // monotonic seconds
  double wind_mps = 0.0;
  double grade_pct = 0.0;  // as received: 0.01 % units from the manager
  double crr = 0.0;
  double cw = 0.0;
};

// A trainer without hardware: emits records at emit_hz with a power that
// follows its mode, and takes every trainer command. Runs on the loop given
// at construction, except simulation_params_log(), which any thread may
// call. Own it through a shared_ptr: the emit task only holds it weakly,
// and ends when the trainer is gone.
class FakeTrainer : public drivers::DeviceController,
                    public drivers::TrainerControlInterface,
                    public std::enable_shared_from_this<FakeTrainer> {
 public:
  using MeasurementCallback = std::function<void(const TrainerMeasurements&)>;

  FakeTrainer(net::any_io_executor loop, MeasurementCallback callback, FakeTrainerOptions options = {});

  // Starts the emit task "fake-trainer-emit" and returns at once; the first
  // record follows as soon as the loop gets to it.
  net::awaitable<void> start_notifications() override;
  bool has_stop() const override { return true; }
  // Ends the emit task, even in the middle of its sleep, and waits for it.
  // Serves both as the controller's stop and as the trainer command.
  net::awaitable<void> stop() override;
  drivers::TrainerControlInterface* trainer() override { return this; }
  std::optional<Json> simulation_params_log() const override;

  // 0 to 2000 W, resistance 0 to 100, slope -20 % to +20 %, as its power
  // and resistance reads say.
  drivers::TrainerCapabilities capabilities() const override;
  net::awaitable<void> acquire_control() override;
  net::awaitable<void> set_target_power(int watts) override;
  net::awaitable<void> set_target_resistance(int level) override;
  net::awaitable<void> set_simulation_params(drivers::SimulationParams params) override;
  net::awaitable<void> set_target_incline(int inclination) override;
  net::awaitable<void> pause() override;
  net::awaitable<void> reset() override;
  net::awaitable<void> spin_down() override;
  net::awaitable<Json> get_supported_power_range() override;
  net::awaitable<Json> get_supported_resistance_range() override;
  net::awaitable<Json> get_features() override;

  // Watts at `elapsed_s` seconds since start by the mode's formula, never
  // below 0.
  double compute_power(double elapsed_s) const;

  // Whole entries, oldest first. Any thread.
  std::vector<SimulationParamsLog> simulation_params_entries() const;

  // What a linked FakeHRM reads: running from start to stop.
  bool emitting() const noexcept { return task_ != nullptr; }
  // Seconds since start on the trainer's clock.
  double elapsed() const;

  const FakeTrainerOptions& options() const noexcept { return options_; }

 private:
  double interval_s() const { return 1.0 / options_.emit_hz; }
  // One step of the emit task; false once the trainer has stopped.
  bool emit();
  TrainerMeasurements next_record();

  net::any_io_executor loop_;
  MeasurementCallback callback_;
  FakeTrainerOptions options_;
  bool running_ = false;
  std::shared_ptr<runtime::Task> task_;
  double start_time_ = 0.0;
  double distance_m_ = 0.0;

  mutable std::mutex log_mutex_;
  std::vector<SimulationParamsLog> params_log_;  // guarded by log_mutex_
};

// A heart-rate monitor without hardware: follows the power of its linked
// trainer while that trainer runs, otherwise reports base_hr. Runs on the
// loop given at construction; own it through a shared_ptr, as FakeTrainer.
class FakeHRM : public drivers::DeviceController, public std::enable_shared_from_this<FakeHRM> {
 public:
  using MeasurementCallback = std::function<void(const HrmMeasurements&)>;

  FakeHRM(net::any_io_executor loop, MeasurementCallback callback, int base_hr = 130,
          std::shared_ptr<FakeTrainer> linked_trainer = nullptr, double emit_hz = 1.0);

  // Starts the emit task "fake-hrm-emit" and returns at once.
  net::awaitable<void> start_notifications() override;
  bool has_stop() const override { return true; }
  net::awaitable<void> stop() override;

  // The heart rate the next record carries.
  std::int64_t current_heart_rate() const;

 private:
  bool emit();

  net::any_io_executor loop_;
  MeasurementCallback callback_;
  int base_hr_;
  std::weak_ptr<FakeTrainer> linked_trainer_;  // the manager owns it
  double emit_hz_;
  bool running_ = false;
  std::shared_ptr<runtime::Task> task_;
};

}  // namespace tavrin::ble::simulated

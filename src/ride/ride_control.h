#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ble/manager/manager.h"
#include "core/runtime/task.h"
#include "ride/control_state.h"
#include "ride/gears.h"
#include "ride/grade_control.h"
#include "ride/ride_settings.h"
#include "ride/ride_sources.h"

namespace tavrin::ride {

// The ride layer of every trainer: it keeps the rider's intent (ERG target,
// road grade, settings) and turns it, with the live cadence, into the
// commands the manager sends. Its logic is ErgControl and GradeControl; what
// runs here is the loop around them: one task per trainer while time moves
// anything (a ramp, a hold, a rate-limited grade), sending at most one
// command every SEND_INTERVAL_S. It fills the manager's hooks for the
// records and for the restore after a reconnect, which then sends the
// intent rather than the last value sent. Logs on "tavrin.ride".
class RideControl {
 public:
  static constexpr double SEND_INTERVAL_S = 0.25;

  using Listener = std::function<void(const std::string& device_id, const ControlState& state)>;

  explicit RideControl(ble::manager::BLEDeviceManager& manager);
  // Takes its hooks back from the manager and ends its tasks; the
  // manager's loop must still run. Any thread but the loop's.
  ~RideControl();
  RideControl(const RideControl&) = delete;
  RideControl& operator=(const RideControl&) = delete;

  // Called on the loop after each change of a trainer's control state. Set
  // before serving.
  void on_change(Listener listener) { listener_ = std::move(listener); }

  // ---- Loop ----
  // A trainer command as the manager takes it, through the intent: a power
  // target reached over `ramp_s` (default: the stored erg_ramp_s), a road
  // grade shaped by the settings. Answers what its own send did; while the
  // commanded value moves it waits for its send slot first (SEND_INTERVAL_S
  // at most after the last send). Fails as the manager's command does,
  // leaving the intent as it was.
  net::awaitable<ble::manager::TrainerCommandResult> command(std::string device_id, ble::drivers::TrainerMode mode, double value,
                                               std::optional<double> ramp_s);
  // The trainer's stored settings changed: they apply from now on.
  net::awaitable<void> settings_changed(std::string device_id);

  // Virtual shifting (shifting.cpp). A shift to a gear of the table, or by
  // `delta` gears held to it; the first one starts shifting, from the gear
  // closest to the real one. On a slope (or before any command: a flat
  // road) the trainer gets the grade that gear needs, sent at once; shifts
  // that come while that send is under way are sent together after it, as
  // the final gear. In ERG it steps the target by erg_step_w per gear, if
  // set. Answers the gears with the one reached, stored.
  struct GearShift {
    std::optional<int> index;
    int delta = 0;
  };
  net::awaitable<GearSettings> shift(std::string device_id, GearShift change);
  // Back to the plain shaped slope.
  net::awaitable<GearSettings> stop_shifting(std::string device_id);
  // A new table and drivetrain (`gears.index` is not taken: the gear
  // stays, held to the new table), stored before it applies.
  net::awaitable<GearSettings> set_gears(std::string device_id, GearSettings gears);

  // Where each metric comes from (the low-cadence guard rides on the
  // cadence): the device the metric's value comes from now, and whether a
  // device is a power meter taken as a trainer (any thread).
  std::optional<std::string> chosen_source(Metric metric) const { return sources_.chosen_source(metric); }
  bool is_power_meter(const std::string& device_id) const { return sources_.is_power_meter(device_id); }
  RideSources& sources() { return sources_; }

  // ---- Any thread ----
  // The stored gears of the trainer: what the loop holds, since every
  // change is shown in the store's view at once.
  GearSettings gears(const std::string& device_id) const;
  std::optional<ControlState> control(const std::string& device_id) const;
  // The stored settings of the trainer (its saved row of type trainer).
  RideSettings settings(const std::string& device_id) const;

 private:
  struct Trainer {
    RideSettings settings;
    std::optional<ble::drivers::TrainerMode> mode;
    ErgControl erg;
    GradeControl grade;
    std::shared_ptr<runtime::Task> pump;
    std::optional<std::pair<int, ble::drivers::TrainerMode>> last_sent;  // units
    std::optional<double> last_send_s;
    GuardState logged_guard = GuardState::off;
    GearSettings gears;
    bool shift_sending = false;  // a shift's command is under way
    // Commands waiting for their send slot or sending in it, and the latest
    // slot one of them holds: the pump leaves the sends to them meanwhile.
    int slot_waiters = 0;
    double held_slot_s = 0;
    std::uint64_t commands = 0;  // commands taken, the latest one's number
  };
  // What the intent asks the trainer to be sent now.
  struct Wanted {
    ble::drivers::TrainerMode mode;
    int units;
  };

  Trainer& trainer(const std::string& device_id);
  void configure(const std::string& device_id, Trainer& state);
  std::optional<Wanted> wanted(const std::string& device_id, Trainer& state, double now) const;
  ble::drivers::SimulationParams physics(const Trainer& state) const;
  // The grade that makes the trainer ride the gear on the road grade.
  double gear_grade(const std::string& device_id, const Trainer& state, double road_pct, double now) const;
  // Sends what the intent now wants until it stands, the gear's command
  // coalesced with those of shifts that came meanwhile.
  net::awaitable<void> send_shift(std::string device_id);
  net::awaitable<void> store_gears(std::string device_id);
  // The trainer was disconnected or forgotten since its last command.
  bool let_go(const std::string& device_id) const;
  net::awaitable<ble::manager::TrainerCommandResult> send(std::string device_id, Wanted wanted);
  // Until SEND_INTERVAL_S after the last send and after the slot of every
  // command already waiting. The caller counts itself in slot_waiters.
  net::awaitable<void> wait_for_send_slot(Trainer& state);
  bool moving(const Trainer& state, double now) const;
  // The rider's cadence from its source, while one gives it.
  std::optional<double> rider_cadence(double now) const;
  void start_pump(const std::string& device_id);
  net::awaitable<void> pump(std::string device_id);
  void on_record(const std::string& device_id, const Measurement& record);
  std::optional<ble::manager::TrainerTarget> restore(const std::string& device_id);
  void publish(const std::string& device_id, Trainer& state);

  ble::manager::BLEDeviceManager& manager_;
  Listener listener_;
  RideSources sources_;
  // The loop's alone.
  std::map<std::string, Trainer> trainers_;
  // Read by request threads.
  mutable std::mutex mutex_;
  std::map<std::string, ControlState> states_;
};

}  // namespace tavrin::ride

#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/drivers/device_controller.h"
#include "ble/manager/cleaner.h"
#include "ble/manager/ordered_map.h"
#include "ble/manager/listed_device.h"
#include "ble/manager/reconnect_status.h"
#include "ble/stack/central.h"
#include "ble/stack/gatt_uuids.h"
#include "core/runtime/async_lock.h"
#include "core/runtime/event.h"
#include "core/runtime/loop.h"
#include "core/types/device_type.h"
#include "core/types/measurements.h"
#include "core/util/json.h"
#include "core/util/net.h"

namespace tavrin::storage {
class DeviceStorage;
}  // namespace tavrin::storage

namespace tavrin::ble::manager {

// A consumer of one device's measurement records. It runs on the BLE loop,
// in the driver's notification path, and must treat the record as
// read-only. Its
// identity is the shared pointer: registering the same pointer twice keeps
// one entry. `mark` names the kind of consumer, so that a caller can add one
// of a kind per device without keeping the pointer ("stream" for the live
// stream); an empty mark is anonymous.
struct MeasurementCallback {
  std::function<void(const Measurement&)> fn;
  std::string mark;
};
using MeasurementCallbackPtr = std::shared_ptr<const MeasurementCallback>;

// What a trainer command sent: the value in the unit it was given in, and
// whether the trainer's range changed it.
struct TrainerCommandResult {
  double applied = 0;
  bool clamped = false;
};

// A connect that gave way to a later request (a disconnect or forget of the
// device, a connect of another device of its type): the message says which.
class WorkflowSuperseded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The radio is doing something that excludes the request (a scan while
// another runs): the client may wait it out.
class RadioBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A calibration as the rider sees it: the step the device last reported,
// and at its end the result or why it failed.
struct CalibrationState {
  std::string device_id;
  drivers::CalibrationKind kind = drivers::CalibrationKind::spin_down;
  drivers::CalibrationStep step{};
  std::optional<std::string> reason{};              // failed or cancelled: why
  std::optional<drivers::CalibrationResult> result{};   // done
  double started_at = 0;                            // wall-clock seconds
};

// A calibration the device cannot run now: a kind it lacks, one already
// running, or a command that would spoil one under way. Nothing was sent.
class CalibrationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a trainer last reported of itself, and whether the rider stopped it
// on the trainer (its stop button, its safety key): the remembered target is
// then not sent again until the rider asks for one.
struct TrainerStatus {
  std::optional<drivers::TrainerEvent> last_event{};
  double last_event_at = 0;  // wall-clock seconds
  std::optional<std::string> training_status{};
  bool stopped_by_rider = false;
};

// The last target the rider set on a trainer, as the trainer took it: watts,
// resistance level or percent of slope. The modes exclude each other, so a
// trainer holds one target at a time.
struct TrainerTarget {
  drivers::TrainerMode mode = drivers::TrainerMode::erg;
  double value = 0;
  // Sent with a slope beside its grade; what is absent takes the driver's
  // own default.
  drivers::SimulationParams physics{};
};

// Sees every record of every device, on the loop, after the device's own
// callbacks.
using MeasurementObserver = std::function<void(const std::string& device_id, const Measurement&)>;
// What a trainer whose link has come back is to be sent, when its layer
// above knows better than the last value sent; nothing keeps that one.
using RestoreIntent = std::function<std::optional<TrainerTarget>(const std::string& device_id)>;

// The one object through which the program touches Bluetooth. Every scan,
// connection, driver, command, reconnect task and simulated device lives on
// its private loop, the "ble-loop" thread. Other threads hand work to the loop
// with run_ble or async_run_ble and read a few fields directly through the
// readers below.
//
// Members marked "loop" run as tasks on the loop (submit them with run_ble);
// members marked "any thread" are the cross-thread readers and the callback
// registry.
class BLEDeviceManager {
 public:
  using CentralFactory = std::function<std::shared_ptr<stack::Central>(net::any_io_executor)>;

  static constexpr const char* FAKE_TRAINER_ID = "fake-trainer";
  static constexpr const char* FAKE_HRM_ID = "fake-hrm";

  // The advertised service that identifies each device type.
  static inline const std::array<std::pair<DeviceType, std::string_view>, 4> SERVICE_UUIDS{{
      {DeviceType::trainer, stack::ftms::SERVICE_UUID},
      {DeviceType::hrm, stack::heart_rate::SERVICE_UUID},
      {DeviceType::csc, stack::csc::SERVICE_UUID},
      {DeviceType::power, stack::cycling_power::SERVICE_UUID},
  }};
  // Name fragments (lower case) of trainers that advertise no trainer service.
  static constexpr std::array<std::string_view, 15> TRAINER_NAME_HINTS{
      "tacx", "neo", "flux", "bushido", "vortex", "genius", "satori", "wahoo",
      "kickr", "direto", "magnus", "hammer", "h3", "h2", "snap"};

  // The device store at its per-user location and the platform's radio.
  BLEDeviceManager();
  // A given store and a radio made by `make_central` on the loop's executor.
  BLEDeviceManager(std::shared_ptr<storage::DeviceStorage> storage, CentralFactory make_central);
  BLEDeviceManager(const BLEDeviceManager&) = delete;
  BLEDeviceManager& operator=(const BLEDeviceManager&) = delete;
  // The program's manager lives until the process ends; tests' managers are
  // destroyed, which lets go of every link and driver and stops the loop.
  ~BLEDeviceManager();

  // Runs `op` as a task on the loop and completes when it ends or `timeout`
  // seconds pass; see runtime::Loop::async_run for the outcomes. On a timeout
  // the task is cancelled and waited for (up to `unwind` seconds), a warning
  // is logged and runtime::Timeout is thrown. Awaited on any executor but the
  // loop's.
  template <class T>
  net::awaitable<T> async_run_ble(std::function<net::awaitable<T>()> op, double timeout = 60.0,
                                  double unwind = runtime::Loop::UNWIND_LIMIT_S);
  // async_run_ble, blocking the calling thread. Any thread but the loop's.
  template <class T>
  T run_ble(std::function<net::awaitable<T>()> op, double timeout = 60.0,
            double unwind = runtime::Loop::UNWIND_LIMIT_S) {
    TAVRIN_ASSERT_OFF_LOOP(!loop_->on_loop_thread());
    return runtime::block_on(async_run_ble<T>(std::move(op), timeout, unwind));
  }

  storage::DeviceStorage& storage() { return *storage_; }
  net::any_io_executor executor() { return loop_->executor(); }

  // ---- Cross-thread readers (any thread) ----
  bool has_client(const std::string& device_id) const;
  bool has_controller(const std::string& device_id) const;
  // A connect of the device is under way: its link may be up, its driver not
  // yet ready for commands.
  bool is_connecting(const std::string& device_id) const;
  // The ids in `clients` and then those only in `controllers`.
  std::vector<std::string> connected_device_ids() const;
  std::shared_ptr<drivers::DeviceController> controller(const std::string& device_id) const;
  // The capabilities of the trainer driver registered under the id, or
  // nullopt when there is none.
  std::optional<drivers::TrainerCapabilities> trainer_capabilities(const std::string& device_id) const;
  // The adapter's state: none until the start-up probe has ended, then the
  // probe's finding, then whatever the radio reports as it changes.
  std::optional<stack::RadioState> bluetooth_status() const;
  bool bluetooth_probed() const;
  // Why the adapter is not on, in the words of the probe or the radio.
  std::optional<std::string> last_ble_error() const;
  // `listener` runs on the loop after each change of the adapter's state
  // that follows the probe. Any thread; one listener, the last one set.
  void on_bluetooth_change(std::function<void()> listener);
  double start_time() const noexcept { return start_time_; }
  // Every reconnect status, in the order they were first published.
  std::vector<ReconnectStatus> get_reconnect_statuses() const;
  std::optional<ReconnectStatus> get_reconnect_status(const std::string& device_id) const;
  // The target a trainer gets back when its link returns after a drop.
  std::optional<TrainerTarget> trainer_target(const std::string& device_id) const;
  // The rider let the trainer go (a disconnect, a forget): nothing to restore.
  void forget_trainer_target(const std::string& device_id);
  // Seconds since the device's last measurement, on the loop's clock
  // (runtime::loop_time), or nullopt before its first one.
  std::optional<double> last_data_age(const std::string& device_id) const;

  // ---- Silent-link watchdog (any thread) ----
  // A device with a radio link and a driver that sends nothing for longer
  // than this many seconds has its link asked, with a read of a
  // characteristic, whether it is still there. One that answers within 2 s
  // is only quiet (a sensor while the rider coasts) and is asked again
  // after as much silence again; one that does not, or has nothing to read,
  // is hung: it is disconnected and handed to auto-reconnect like a drop.
  // A device recycled again and again, with no data in between, waits
  // longer each time (silent_link::recycle_wait_s). 0 turns the watchdog
  // off. Starts from the stored preference; the preference endpoint keeps
  // it current.
  void set_silent_link_reconnect_s(double seconds) noexcept { silent_link_reconnect_s_.store(seconds); }
  double silent_link_reconnect_s() const noexcept { return silent_link_reconnect_s_.load(); }

  // ---- Measurement fan-out (any thread) ----
  // The device's latest record, or nullopt before its first one.
  std::optional<Measurement> get_measurements(const std::string& device_id) const;
  void add_measurement_callback(const std::string& device_id, MeasurementCallbackPtr callback);
  // Adds `callback` unless the device already holds one with the same
  // non-empty mark; answers whether it was added.
  bool add_measurement_callback_once(const std::string& device_id, MeasurementCallbackPtr callback);
  void remove_measurement_callback(const std::string& device_id, const MeasurementCallbackPtr& callback);
  // One observer, the last one set.
  void set_measurement_observer(MeasurementObserver observer);
  // What cleaning did to the records so far, and whether it is on.
  const cleaning::Cleaner& cleaner() const { return cleaner_; }
  // One hook, the last one set; asked only for a trainer that holds a
  // target (one the rider let go has none).
  void set_restore_intent(RestoreIntent intent);

  // ---- Discovery (loop) ----
  net::awaitable<DeviceList> scan_for_devices(DeviceType device_type, double scan_timeout = 10.0);
  net::awaitable<DeviceList> scan_all_devices(double scan_timeout = 10.0);
  net::awaitable<bool> cancel_scan();
  // Whether an advertiser with these (lower-case) services and this trimmed
  // name is a device of `device_type`.
  static bool _matches_type(DeviceType device_type, const std::vector<std::string>& services,
                            std::string_view name);

  // ---- Connections (loop) ----
  net::awaitable<void> connect_device(std::string device_id, DeviceType device_type,
                                      double connect_timeout = 30.0);
  net::awaitable<void> disconnect_device(std::string device_id);
  // A rider's power meter and trainer ride together: a power meter taken as
  // a trainer gives way only to another one, and a trainer that takes
  // commands only to another such. A meter is known as one from its earlier
  // links in this run, so the first link of a meter lets a trainer go.
  net::awaitable<void> disconnect_devices_of_type(DeviceType device_type,
                                                  std::optional<std::string> except_device_id = std::nullopt);
  // The type a device was last connected under, else its stored type.
  // A row with an empty type gives none.
  std::optional<DeviceType> _device_type_for_id(const std::string& device_id);
  // The connected device of a type (a registered simulated device counts);
  // with `like`, only one of that device's kind: a power meter and a
  // trainer that takes commands are of the same type and ride together.
  std::optional<std::string> _connected_device_of_type(DeviceType device_type,
                                                       const std::optional<std::string>& like = std::nullopt);
  // Known from a link in this run, or from the store's mark of an earlier one.
  bool _is_power_meter(const std::string& device_id) const;
  bool _same_kind(const std::string& device_id, const std::string& other_id) const;

  // ---- What a rider's request does (loop) ----
  // Each is one task from its first step to its last, under the one timeout
  // and cancellation of the call that runs it. What they change in the store
  // shows in its view at once and is written behind (DeviceStorage::submit),
  // so that neither a slow nor a refusing disk holds them up or undoes them.
  //
  // The requests of one device take turns, in the order asked: a connect of
  // a device that is connecting joins it and gets its answer; a disconnect
  // or forget cancels a connect under way, waits for it to be undone, then
  // runs. Of one type the latest connect wins: it cancels those of the
  // type's other devices still under way. A cancelled connect answers
  // WorkflowSuperseded.
  //
  // Makes the device the connected one of its type: stops a running scan
  // and the type's reconnect attempts, disconnects the type's other devices,
  // connects it, then makes it the type's most recently connected row, marks
  // it for auto-reconnect and, for a trainer or a heart-rate monitor, names
  // it in the preferences.
  net::awaitable<void> connect_and_mark(std::string device_id, DeviceType device_type);
  // Disconnects the device and unmarks it (its most recently connected row),
  // clears the preferences that name it, and lets auto-reconnect take
  // another marked device of its saved type.
  net::awaitable<void> disconnect_and_unmark(std::string device_id);
  // Disconnects the device when it is connected, else stops its reconnect
  // attempts; forgets its trainer target, unmarks it and clears the
  // preferences that name it, deletes every saved row of it, and lets
  // auto-reconnect take another marked device of its saved type.
  net::awaitable<void> forget_device(std::string device_id);

  // ---- Auto-reconnect (loop) ----
  // Plain call on the loop: starts the type's back-off task unless one runs.
  void start_reconnect_for_type(DeviceType device_type, double initial_delay = 2.0);
  net::awaitable<void> restart_reconnect_for_type(DeviceType device_type, double initial_delay = 0.0);
  net::awaitable<void> cancel_reconnects(std::optional<std::set<std::string>> device_ids = std::nullopt,
                                         std::optional<std::set<DeviceType>> device_types = std::nullopt,
                                         bool wait = false, double timeout = 3.0);
  net::awaitable<void> reconnect_saved_devices();
  // The start-up pass, run on the "ble-reconnect-startup" thread.
  void _reconnect_saved_devices_background();

  // ---- Calibration ----
  // The kinds the device's driver offers; empty without one (any thread).
  std::vector<drivers::CalibrationKind> calibration_kinds(const std::string& device_id) const;
  // Starts a calibration of the device as a task of its own and returns
  // once it is under way (its state "requested" is published). Throws
  // CalibrationRefused for a kind the device lacks or while one runs, and
  // "... not connected / not ready" without a driver. The run ends within
  // `timeout_s` (scaled), failed when the device has not finished by then;
  // a disconnect ends it as cancelled, a lost link as failed. Whatever the
  // end, the trainer then gets the rider's target back, as after a
  // reconnect. Loop.
  net::awaitable<void> start_calibration(std::string device_id, drivers::CalibrationKind kind, double timeout_s = 120.0);
  // Cancels the device's running calibration and waits for its end;
  // answers whether one was running. Loop.
  net::awaitable<bool> cancel_calibration(std::string device_id);
  // The last calibration of each device, running or ended (any thread).
  std::vector<CalibrationState> calibration_states() const;
  // `listener` runs on the loop after each change of a calibration's state.
  // Set before serving; one listener, the last one set.
  void on_calibration_change(std::function<void(const CalibrationState&)> listener);

  // ---- The trainer's own status ----
  // What the trainer last reported, or nullopt before anything (any thread).
  std::optional<TrainerStatus> trainer_status(const std::string& device_id) const;
  // `listener` runs on the loop after each event a trainer reports. Set
  // before serving; one listener, the last one set.
  void on_trainer_event(std::function<void(const std::string&, const drivers::TrainerEvent&)> listener);

  // ---- Stopping (loop) ----
  // Before the process ends: stops a running scan and every reconnect
  // attempt, then disconnects every connected device through the stack, so
  // that no link outlives the process. A device that fails to disconnect is
  // logged and the others still go.
  net::awaitable<void> shut_down();

  // ---- Trainer commands and simulated devices (loop) ----
  // One trainer command, `value` in watts, resistance level or percent of
  // slope: truncated toward zero as the command sends it (the slope in
  // hundredths of a percent), refused with ble::drivers::ModeNotSupported when the
  // trainer lacks the mode, brought into the trainer's range (with a log
  // line when that changes it), and sent after acquire_control. The value
  // sent is remembered as the target of an FTMS or FE-C trainer. A power
  // meter taken as a trainer takes every command and ignores it.
  // A slope carries `physics` beside its grade.
  net::awaitable<TrainerCommandResult> command_trainer(std::string device_id, drivers::TrainerMode mode, double value,
                                                       drivers::SimulationParams physics = {});
  // The same with the value already in the units sent: watts, levels,
  // hundredths of a percent of slope.
  net::awaitable<TrainerCommandResult> command_trainer_units(std::string device_id, drivers::TrainerMode mode, int units,
                                                             drivers::SimulationParams physics = {});
  net::awaitable<void> set_trainer_target_power(std::string device_id, int watts);
  net::awaitable<void> set_trainer_resistance(std::string device_id, double level);
  net::awaitable<void> set_trainer_slope(std::string device_id, double grade);
  net::awaitable<ListedDevice> add_fake_trainer(std::string mode = "steady_state", double power = 150.0);
  net::awaitable<ListedDevice> add_fake_hrm(int base_hr = 130);
  net::awaitable<void> remove_fake_trainer();
  net::awaitable<void> remove_fake_hrm();

 private:
  // Construction
  void _create_lock();
  net::awaitable<void> _probe_bluetooth_once();
  // The radio's reports: held back until the probe has ended, then applied.
  void _on_radio_status(const stack::RadioStatus& status);
  void _apply_radio_status(const stack::RadioStatus& status);
  void log_timeout(double timeout);

  // Fan-out
  template <class Record>
  std::function<void(const Record&)> _record_callback(const std::string& device_id);
  void _store_measurement(const std::string& device_id, const Measurement& data);
  void _fire_callbacks(const std::string& device_id, const Measurement& data);
  net::awaitable<void> _setup_trainer(std::shared_ptr<stack::Client> client, std::string device_id);
  // The trainer's driver with its capabilities read and its remembered
  // target back on it.
  net::awaitable<std::shared_ptr<drivers::DeviceController>> _create_trainer(std::shared_ptr<stack::Client> client,
                                                                         std::string device_id);
  net::awaitable<void> _setup_hrm(std::shared_ptr<stack::Client> client, std::string device_id);
  net::awaitable<void> _setup_csc(std::shared_ptr<stack::Client> client, std::string device_id);
  net::awaitable<void> _setup_driver(std::string kind, std::string device_id,
                                     net::awaitable<std::shared_ptr<drivers::DeviceController>> factory);
  void _register_controller(const std::string& device_id, std::shared_ptr<drivers::DeviceController> controller);
  std::shared_ptr<drivers::DeviceController> _take_controller(const std::string& device_id);

  // Commands
  std::shared_ptr<drivers::TrainerControlInterface> _trainer_for(const std::string& device_id) const;
  // Control (the trainer's own handshake), then the target in the units the
  // command sends.
  static net::awaitable<void> _send_target(drivers::TrainerControlInterface& trainer, drivers::TrainerMode mode, int units,
                                           drivers::SimulationParams physics);
  net::awaitable<void> _stop_replaced(std::shared_ptr<drivers::DeviceController> old);
  net::awaitable<void> _remove_fake(std::string device_id);

  // Connections
  // While connect_device runs: the device counts as connecting, and trainer
  // commands sent meanwhile wait for its end.
  class SettingUp {
   public:
    SettingUp(BLEDeviceManager& manager, std::string device_id);
    SettingUp(const SettingUp&) = delete;
    SettingUp& operator=(const SettingUp&) = delete;
    ~SettingUp();

   private:
    BLEDeviceManager& manager_;
    std::string device_id_;
    std::shared_ptr<runtime::Event> done_;
  };
  // Returns once no connect of the device is under way.
  net::awaitable<void> _until_set_up(std::string device_id);
  void _on_client_disconnect(stack::Client& client);
  // After a link was lost without being asked to: auto-reconnect of the
  // device's type, unless the loss was asked for or the type is unknown.
  void _reconnect_after_loss(const std::string& device_id);
  std::shared_ptr<stack::Client> _take_client(const std::string& device_id);
  // `client` is still the device's link, and up.
  bool _holds_live_client(const std::string& device_id, const std::shared_ptr<stack::Client>& client) const;
  net::awaitable<void> _undo_connection(std::string device_id, std::shared_ptr<stack::Client> client);
  // The type of the device's most recently connected row.
  std::optional<DeviceType> _saved_type(const std::string& device_id) const;

  // Requests, by device. A connect runs as a task of its own, so that a
  // second request can join or cancel it.
  struct PendingConnect {
    std::string device_id;
    DeviceType type = DeviceType::trainer;
    std::shared_ptr<runtime::Task> task;
    std::string cancelled_by;  // the request that made it give way
  };
  struct DeviceTurn {
    runtime::AsyncLock lock;  // held by the device's running request
    std::shared_ptr<PendingConnect> connect;  // until it ends
  };
  std::shared_ptr<DeviceTurn> _turn(const std::string& device_id);
  void _supersede(const std::shared_ptr<PendingConnect>& pending, std::string reason);
  bool _connect_pending_of_type(DeviceType device_type) const;
  net::awaitable<void> _await_connect(std::shared_ptr<PendingConnect> pending);
  net::awaitable<void> _connect_and_mark(std::string device_id, DeviceType device_type);
  // Stops every connect under way and waits, up to `timeout`, for each to be
  // undone.
  net::awaitable<void> _cancel_pending_connects(double timeout);
  // Makes the (id, type) row the most recently connected one, marks it and,
  // for a trainer or a heart-rate monitor, names it in the preferences.
  void _mark_in_store(const std::string& device_id, const DeviceType& device_type);
  // Unmarks the device's row of `stored_type` (with none, every row of it)
  // and clears the stored preferences that name it (let_go_changes).
  void _let_go_in_store(const std::string& device_id, const std::optional<std::string>& stored_type);

  // Calibration
  struct RunningCalibration {
    std::shared_ptr<runtime::Task> task;
    std::string ended_by{};   // why it was stopped from outside, when it was
    bool end_failed = false;  // that stop ends it as failed, not cancelled
  };
  net::awaitable<void> _calibrate(std::string device_id, drivers::CalibrationKind kind, double timeout_s,
                                  std::shared_ptr<drivers::DeviceController> driver);
  void _publish_calibration(const CalibrationState& state);
  // Stops the device's running calibration, if any, without waiting.
  void _end_calibration(const std::string& device_id, std::string reason, bool failed);
  bool _calibrating(const std::string& device_id) const;
  void _on_trainer_event(const std::string& device_id, const drivers::TrainerEvent& event);
  // A rider's own command: a stop made on the trainer no longer holds.
  void _rider_took_over(const std::string& device_id);

  // Reconnect
  net::awaitable<void> _reconnect_type_with_backoff(DeviceType device_type, double initial_delay,
                                                    runtime::Task& self);
  // The passes of a back-off task, until a device of each marked kind of
  // the type is connected or none is marked.
  net::awaitable<void> _reconnect_passes(DeviceType device_type, double initial_delay);
  std::vector<std::string> _auto_reconnect_targets(DeviceType device_type);
  // The marked devices of the type that no connected device of their kind
  // stands in for: what auto-reconnect still has to bring back.
  std::vector<std::string> _missing_reconnect_targets(DeviceType device_type);
  void _clear_reconnect_statuses_for_type(DeviceType device_type,
                                          const std::optional<std::string>& keep_device_id = std::nullopt);
  void _set_reconnect_status(ReconnectStatus status);
  void _remove_reconnect_status(const std::string& device_id);
  // Sends a trainer its remembered target again: a returning one before it
  // counts as ready (a failure fails the connect, and the next pass tries
  // again), and one whose calibration has ended. The one way back to the
  // rider's intent; nothing is sent while the rider has stopped the trainer
  // on the trainer.
  net::awaitable<void> _restore_target(drivers::TrainerControlInterface& trainer, std::string device_id);

  // Watchdog. While some device has a link and a driver, it looks at them
  // once a second and counts each one's silence; a loop that was held up
  // counts for a second or two at most, so that only a link that stays
  // quiet while the loop runs is asked. With none, it waits for
  // _wake_watchdog and the loop does not wake for it.
  net::awaitable<void> _watch_silent_links();
  // After a driver of a link is registered: there is a link to watch.
  void _wake_watchdog();
  // The devices with a link and a driver, and when each was last heard.
  struct Watched {
    std::string id;
    std::shared_ptr<drivers::DeviceController> driver;
    std::optional<double> heard_at;
  };
  std::vector<Watched> _watched_links() const;
  void _count_silences(double previous, double now);
  // Asks each link that has been silent for its wait, unless it is asked.
  void _ask_silent_links(double threshold);
  void _ask_link(const std::string& device_id);
  net::awaitable<bool> _link_answers(std::shared_ptr<stack::Client> client, std::string characteristic);
  void _recycle_link(const std::string& device_id, const std::shared_ptr<stack::Client>& client, double silent_s);
  struct Silence {
    std::weak_ptr<drivers::DeviceController> driver;  // a new driver starts a new count
    double seconds = 0;
    double answered_at = 0;                  // the silence when the link last answered
    std::shared_ptr<runtime::Task> asking;   // the question the link has not answered yet
  };

  // Discovery. The radio phase of a scan runs as a task of its own, the
  // active scan, so that cancel_scan can stop exactly that work.
  struct ScanRun {
    std::uint64_t generation;
    std::shared_ptr<runtime::Task> task;
  };
  ScanRun _begin_scan(runtime::Task::Body radio_phase);
  void _finish_scan(const ScanRun& run);
  net::awaitable<std::vector<stack::Advertisement>> _scan_radio_phase(double scan_timeout, std::string log_line);

  std::shared_ptr<storage::DeviceStorage> storage_;

  // Read by other threads: every access holds mutex_, for one copy or one
  // update, never across a suspension. The loop writes them all; the
  // callback registry is also written by request threads.
  mutable std::mutex mutex_;
  OrderedMap<std::string, std::shared_ptr<stack::Client>> clients_;
  OrderedMap<std::string, std::shared_ptr<drivers::DeviceController>> controllers_;
  std::map<std::string, Measurement> measurements_;
  std::map<std::string, std::vector<MeasurementCallbackPtr>> measurement_callbacks_;
  std::optional<stack::RadioState> bluetooth_status_;
  std::optional<std::string> last_ble_error_;
  bool bluetooth_probed_ = false;
  std::function<void()> bluetooth_listener_;
  OrderedMap<std::string, ReconnectStatus> reconnect_status_;
  std::map<std::string, TrainerTarget> trainer_targets_;
  MeasurementObserver measurement_observer_;
  RestoreIntent restore_intent_;
  std::map<std::string, CalibrationState> calibration_states_;
  std::map<std::string, TrainerStatus> trainer_statuses_;
  std::function<void(const CalibrationState&)> calibration_listener_;
  std::function<void(const std::string&, const drivers::TrainerEvent&)> trainer_event_listener_;
  std::map<std::string, double> last_data_at_;  // runtime::loop_time of each device's last measurement
  std::set<std::string> connecting_;            // devices inside connect_device
  const double start_time_;
  std::atomic<double> silent_link_reconnect_s_;

  // The loop's alone, but for its counts.
  cleaning::Cleaner cleaner_;

  // The loop's alone.
  std::unique_ptr<runtime::AsyncLock> ble_lock_;
  std::map<std::string, std::shared_ptr<DeviceTurn>> turns_;
  // Set when the device's connect_device ends, however it ends: trainer
  // commands sent meanwhile wait for it.
  std::map<std::string, std::shared_ptr<runtime::Event>> set_up_;
  std::map<std::string, DeviceType> device_types_;
  std::set<std::string> power_meters_;  // devices whose trainer driver was a power meter's
  std::map<std::string, RunningCalibration> calibrations_;
  std::set<std::string> intentional_disconnects_;
  std::map<DeviceType, std::shared_ptr<runtime::Task>> reconnect_tasks_;
  std::shared_ptr<runtime::Task> active_scan_task_;
  std::uint64_t scan_generation_ = 0;
  std::shared_ptr<runtime::Task> watchdog_task_;
  std::optional<stack::RadioStatus> radio_status_during_probe_;
  std::map<std::string, Silence> silences_;
  // Recycles of each device one after another, with no data since.
  std::map<std::string, int> recycles_;
  // What the idle watchdog waits for; set by _wake_watchdog.
  std::shared_ptr<runtime::Event> watchdog_wake_;
  // Set by shut_down: from then on no reconnect starts (not even the one a
  // cancelled scan hands back).
  bool shutting_down_ = false;
  std::shared_ptr<stack::Central> central_;

  // Last, so that it is the first to go: work on the loop may still refer to
  // every member above while the loop winds down.
  std::unique_ptr<runtime::Loop> loop_;
};

template <class T>
net::awaitable<T> BLEDeviceManager::async_run_ble(std::function<net::awaitable<T>()> op, double timeout,
                                                  double unwind) {
  try {
    co_return co_await loop_->async_run<T>(std::move(op), timeout, "run_ble", unwind);
  } catch (const runtime::Timeout&) {
    log_timeout(timeout);
    throw;
  }
}

}  // namespace tavrin::ble::manager

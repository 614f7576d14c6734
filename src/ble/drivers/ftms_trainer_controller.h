#pragma once
#include <memory>

#include "ble/drivers/trainer_controller.h"
#include "ble/protocols/ftms.h"
#include "core/runtime/mailbox.h"

namespace tavrin::ble::drivers {

// Driver of a smart trainer over the Fitness Machine Service: Indoor Bike
// Data becomes TrainerMeasurements, and the trainer commands become control
// point procedures, run once the trainer has given us control. What the
// trainer reports of itself (Fitness Machine Status, Training Status) goes
// to the event handler; a loss of control makes the next command take it
// again. Spin-down is the Spin Down Control procedure and the spin-down
// statuses that follow it.
class FtmsTrainerController final : public TrainerController, public Calibratable {
 public:
  // Creates the FTMS client; sends nothing.
  FtmsTrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback);

  // Indications, Request Control, Start or Resume, whenever control is not
  // held.
  net::awaitable<void> acquire_control() override;
  // Gives up control: the next command runs the handshake again.
  net::awaitable<void> stop() override;
  net::awaitable<void> pause() override {
    return run([this] { return ftms_.stop_or_pause(codec::ftms::StopOrPause::pause); });
  }
  // Gives up control as stop does.
  net::awaitable<void> reset() override;
  net::awaitable<void> spin_down() override {
    return run([this] { return ftms_.spin_down_control(codec::ftms::SpinDown::start); });
  }
  net::awaitable<Json> get_supported_power_range() override;
  net::awaitable<Json> get_supported_resistance_range() override;
  net::awaitable<Json> get_features() override;
  void set_event_handler(TrainerEventHandler handler) override { on_event_ = std::move(handler); }

  Calibratable* calibration() override { return this; }
  // Spin-down, unless the Feature read says the trainer lacks it.
  std::vector<CalibrationKind> calibration_kinds() const override;
  net::awaitable<CalibrationResult> calibrate(CalibrationKind kind, CalibrationProgress progress) override;

 private:
  net::awaitable<void> subscribe() override;
  // The Feature and whichever of the power, resistance and inclination
  // ranges the trainer has.
  net::awaitable<void> read_capability_answers() override;
  TrainerCapabilities capabilities_from_answers() const override { return ftms_capabilities(reads_); }

  net::awaitable<void> send_target_power(int watts) override {
    return command([this, watts] { return ftms_.set_target_power(watts); });
  }
  net::awaitable<void> send_target_resistance(int level) override {
    return command([this, level] { return ftms_.set_target_resistance_level(level); });
  }
  // The values are in the procedure's own units already.
  net::awaitable<void> send_simulation(SimulationValues values, ProfileTimer& profile) override;
  net::awaitable<void> send_target_incline(int inclination) override {
    return command([this, inclination] { return ftms_.set_target_inclination(inclination); });
  }

  using Procedure = std::function<net::awaitable<void>()>;
  // Awaits a procedure. A trainer that answers "Control Not Permitted" no
  // longer counts us as its controller, so control is marked lost and the
  // next command asks for it again; the refused procedure fails.
  net::awaitable<void> run(Procedure procedure);
  // Runs a target procedure. Refused with "Control Not Permitted" (another
  // app took the trainer, or it restarted without a word), it takes control
  // again and sends once more; a second refusal fails as run does.
  net::awaitable<void> command(Procedure procedure);

  void on_indoor_bike_data(const codec::ftms::IndoorBikeData& data);
  void on_machine_status(const codec::ftms::MachineStatus& status);
  void on_training_status(const codec::ftms::TrainingStatus& status);

  // What the spin-down waits for, from the notification handlers.
  struct SpinDownSignal {
    enum class What { speed, stop_pedaling, success, error, ended } what;
    std::optional<double> speed_kmh{};
    std::optional<std::int64_t> time_ms{};
    std::string reason{};
  };

  protocols::ftms::FtmsClient ftms_;
  bool has_control_ = false;
  // Statuses count once this link has had its first command: those before
  // are a replay of the trainer's last state, sent as we subscribed.
  bool listening_ = false;
  bool calibrating_ = false;
  std::optional<double> last_speed_kmh_;
  runtime::Mailbox<SpinDownSignal> spin_down_signals_;
  TrainerEventHandler on_event_;
  FtmsReads reads_;
};

}  // namespace tavrin::ble::drivers

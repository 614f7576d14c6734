#pragma once
#include <memory>

#include "ble/drivers/trainer_controller.h"
#include "ble/protocols/ftms.h"

namespace tavrin::ble {

// Driver of a smart trainer over the Fitness Machine Service: Indoor Bike
// Data becomes TrainerMeasurements, and the trainer commands become control
// point procedures, run once the trainer has given us control.
class FtmsTrainerController final : public TrainerController {
 public:
  // Creates the FTMS client; sends nothing.
  FtmsTrainerController(std::shared_ptr<Client> client, TrainerCallback measurement_callback);

  // Indications, Request Control, Start or Resume, whenever control is not
  // held.
  net::awaitable<void> acquire_control() override;
  // Gives up control: the next command runs the handshake again.
  net::awaitable<void> stop() override;
  net::awaitable<void> pause() override { return run(ftms_.stop_or_pause(ftms::StopOrPause::pause)); }
  // Gives up control as stop does.
  net::awaitable<void> reset() override;
  net::awaitable<void> spin_down() override { return run(ftms_.spin_down_control(ftms::SpinDown::start)); }
  net::awaitable<Json> get_supported_power_range() override;
  net::awaitable<Json> get_supported_resistance_range() override;
  net::awaitable<Json> get_features() override;

 private:
  net::awaitable<void> subscribe() override;
  // The Feature and whichever of the power, resistance and inclination
  // ranges the trainer has.
  net::awaitable<void> read_capability_answers() override;
  TrainerCapabilities capabilities_from_answers() const override { return ftms_capabilities(reads_); }

  net::awaitable<void> send_target_power(int watts) override { return run(ftms_.set_target_power(watts)); }
  net::awaitable<void> send_target_resistance(int level) override {
    return run(ftms_.set_target_resistance_level(level));
  }
  // The values are in the procedure's own units already.
  net::awaitable<void> send_simulation(SimulationValues values, ProfileTimer& profile) override;
  net::awaitable<void> send_target_incline(int inclination) override {
    return run(ftms_.set_target_inclination(inclination));
  }

  // Awaits a procedure. A trainer that answers "Control Not Permitted" no
  // longer counts us as its controller, so control is marked lost and the
  // next command asks for it again.
  net::awaitable<void> run(net::awaitable<void> procedure);

  void on_indoor_bike_data(const ftms::IndoorBikeData& data);

  ftms::FtmsClient ftms_;
  bool has_control_ = false;
  FtmsReads reads_;
};

}  // namespace tavrin::ble

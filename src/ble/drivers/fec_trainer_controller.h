#pragma once
#include <memory>
#include <optional>

#include "ble/drivers/trainer_controller.h"
#include "ble/protocols/fec.h"
#include "core/runtime/mailbox.h"

namespace tavrin::ble::drivers {

// Driver of a smart trainer over FE-C on BLE: each Specific Trainer Data
// page becomes TrainerMeasurements merged with the latest General FE Data
// page, and the trainer commands become control pages. FE-C trainers take
// commands without a handshake and have no reads of their ranges. Both
// calibrations are page 1 requests, followed by the trainer's page 2 while
// they run and its page 1 answer.
class FecTrainerController final : public TrainerController, public Calibratable {
 public:
  // Creates the FE-C client; sends nothing.
  FecTrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback);

  net::awaitable<void> acquire_control() override { co_return; }
  // Stop and pause both take the load off: Basic Resistance 0.
  net::awaitable<void> stop() override { return fec_.set_basic_resistance(0); }
  net::awaitable<void> pause() override { return fec_.set_basic_resistance(0); }
  net::awaitable<void> reset() override { co_return; }
  net::awaitable<void> spin_down() override { co_return; }
  net::awaitable<Json> get_supported_power_range() override { co_return nullptr; }
  net::awaitable<Json> get_supported_resistance_range() override { co_return nullptr; }
  net::awaitable<Json> get_features() override { co_return nullptr; }

  Calibratable* calibration() override { return this; }
  // Both: the profile gives no way to ask which a trainer has, so one that
  // lacks a kind says so in its answer.
  std::vector<CalibrationKind> calibration_kinds() const override {
    return {CalibrationKind::spin_down, CalibrationKind::zero_offset};
  }
  net::awaitable<CalibrationResult> calibrate(CalibrationKind kind, CalibrationProgress progress) override;

 private:
  net::awaitable<void> subscribe() override;
  // Page 54, asked for with page 70 (notifications must be on).
  net::awaitable<void> read_capability_answers() override;
  TrainerCapabilities capabilities_from_answers() const override { return fec_capabilities(capabilities_page_); }

  net::awaitable<void> send_target_power(int watts) override { return fec_.set_target_power(watts); }
  // The level passes unchanged, as percent of the trainer's maximum.
  net::awaitable<void> send_target_resistance(int level) override { return fec_.set_basic_resistance(level); }
  // Track Resistance every time; Wind Resistance only when it changed.
  net::awaitable<void> send_simulation(SimulationValues values, ProfileTimer& profile) override;
  net::awaitable<void> send_target_incline(int inclination) override;

  void on_general_fe_data(const protocols::fec::GeneralFeData& data);
  void on_specific_trainer_data(const codec::fec::SpecificTrainerPage& page);

  // What a calibration waits for: a page 2, a page 1 answer, or a speed.
  struct CalibrationSignal {
    std::optional<codec::fec::CalibrationProgress> progress{};
    std::optional<codec::fec::CalibrationResponse> response{};
    std::optional<double> speed_kmh{};
  };
  bool calibrating_ = false;
  runtime::Mailbox<CalibrationSignal> calibration_signals_;

  protocols::fec::FecClient fec_;
  std::optional<codec::fec::Capabilities> capabilities_page_;
  std::optional<protocols::fec::GeneralFeData> last_general_fe_;
  std::optional<codec::fec::WindResistance> last_wind_resistance_;
  std::optional<codec::fec::UserConfiguration> last_user_configuration_;
};

}  // namespace tavrin::ble::drivers

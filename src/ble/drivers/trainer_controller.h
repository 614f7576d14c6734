#pragma once
#include <memory>
#include <optional>
#include <string>

#include "ble/drivers/trainer.h"
#include "ble/drivers/trainer_cadence_filter.h"
#include "ble/protocols/fec.h"
#include "ble/protocols/ftms.h"

namespace tavrin::ble {

// Driver of a smart trainer that speaks FTMS or FE-C over BLE: turns its data
// into TrainerMeasurements (cadence filtered) and the trainer commands into
// control point procedures or FE-C pages. Logs on "tavrin.ble.trainer".
// Loop thread only.
class TrainerController final : public DeviceController, public TrainerControlInterface {
 public:
  // Picks the protocol with detect_protocol (and throws as it does) and
  // creates its client; sends nothing.
  TrainerController(std::shared_ptr<Client> client, TrainerCallback measurement_callback);

  net::awaitable<void> start_notifications() override;
  bool has_stop() const override { return true; }
  TrainerControlInterface* trainer() override { return this; }

  // Until read_capabilities, the protocol's defaults.
  TrainerCapabilities capabilities() const override { return capabilities_; }
  // FTMS: the Feature and whichever of the power, resistance and
  // inclination ranges the trainer has; FE-C: page 54, asked for with page
  // 70 (notifications must be on). All within CAPABILITIES_WAIT: what has
  // not come by then, or could not be read, keeps the protocol's limits.
  net::awaitable<void> read_capabilities() override;
  static constexpr runtime::Seconds CAPABILITIES_WAIT{3.0};

  // FTMS: indications, Request Control, Start or Resume, whenever control is
  // not held. FE-C trainers take commands without a handshake.
  net::awaitable<void> acquire_control() override;
  net::awaitable<void> set_target_power(int watts) override;
  net::awaitable<void> set_target_resistance(int level) override;
  net::awaitable<void> set_simulation_params(SimulationParams params) override;
  net::awaitable<void> set_target_incline(int inclination) override;
  // Gives up control: the next command runs the handshake again.
  net::awaitable<void> stop() override;
  net::awaitable<void> pause() override;
  net::awaitable<void> reset() override;
  net::awaitable<void> spin_down() override;
  net::awaitable<Json> get_supported_power_range() override;
  net::awaitable<Json> get_supported_resistance_range() override;
  net::awaitable<Json> get_features() override;

 private:
  bool is_ftms() const noexcept { return ftms_ != nullptr; }
  net::awaitable<void> read_ftms_capabilities(std::shared_ptr<FtmsReads> reads);
  // Awaits an FTMS procedure. A trainer that answers "Control Not
  // Permitted" no longer counts us as its controller, so control is marked
  // lost and the next command asks for it again.
  net::awaitable<void> run_ftms(net::awaitable<void> procedure);

  void on_indoor_bike_data(const ftms::IndoorBikeData& data);
  void on_general_fe_data(const fec::GeneralFeData& data);
  void on_specific_trainer_data(const fec::SpecificTrainerPage& page);

  std::shared_ptr<Client> client_;
  TrainerCallback measurement_callback_;
  std::string protocol_;
  std::unique_ptr<ftms::FtmsClient> ftms_;
  std::unique_ptr<fec::FecClient> fec_;
  bool has_control_ = false;
  TrainerCapabilities capabilities_;
  std::optional<fec::GeneralFeData> last_general_fe_;
  std::optional<fec::WindResistance> last_wind_resistance_;
  CadenceFilter cadence_filter_;
};

}  // namespace tavrin::ble

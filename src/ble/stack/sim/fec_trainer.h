#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/codec/fec_calibration.h"
#include "ble/codec/fec_codec.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/sim/calibration_script.h"
#include "ble/stack/sim/streaming_peripheral.h"
#include "ble/stack/sim/trainer_rider.h"

namespace tavrin::ble::stack::sim {

// A smart trainer with the FE-C-over-BLE service: while subscribed, each
// round sends a General FE Data page and then a Specific Trainer Data page;
// it follows the control pages written to it and reports each in a Command
// Status page (71) straight away; it answers Request Data Pages (70) for its
// Capabilities (54) and Command Status. Its power follows the rider: the
// Target Power page (49); after a Track Resistance page (51) the road of it,
// the Wind Resistance page (50) and the User Configuration page's (55)
// masses at the rider's speed; else the rider's free power. A calibration
// request (page 1) starts a spin-down or zero offset: page 2 while it runs,
// page 1 when it has ended. A lost link takes it back to basic resistance
// 0, without a target or a user. The last writes stay in writes() for
// tests to check the exact bytes.
class FecTrainer : public StreamingPeripheral, public Ridden {
 public:
  FecTrainer(std::string address, std::string name);

  std::vector<std::string> characteristics() const override;
  void on_disconnected() override;
  net::awaitable<void> on_write(std::string characteristic, Bytes value, bool with_response) override;

  // Test controls, beside the rider.
  CalibrationScript calibration;
  std::optional<std::int64_t> heart_rate_bpm;
  codec::fec::Capabilities capabilities{1000, true, true, true};
  bool announce_command_status = true;  // page 71 after each control page, unasked
  bool confirm_commands = true;         // false: no page 71 at all, not even when asked
  std::map<std::uint8_t, codec::fec::CommandResult> refuse;  // control page -> status reported instead of pass

  // What the trainer holds from the control pages.
  const std::optional<double>& basic_resistance() const noexcept { return basic_resistance_; }
  const std::optional<codec::fec::TrackResistance>& track_resistance() const noexcept { return track_resistance_; }
  const std::optional<codec::fec::WindResistance>& wind_resistance() const noexcept { return wind_resistance_; }
  const std::optional<codec::fec::UserConfiguration>& user_configuration() const noexcept { return user_configuration_; }
  // The control pages written to it, oldest first; damaged frames and
  // Request Data Pages are left out.
  std::vector<codec::fec::Page> pages_received() const;
  // The page numbers asked for with Request Data Pages, oldest first.
  std::vector<std::uint8_t> pages_requested() const;

 protected:
  Bytes next_value(double step_s) override;

 private:
  std::optional<double> basic_resistance_;
  std::optional<codec::fec::TrackResistance> track_resistance_;
  std::optional<codec::fec::WindResistance> wind_resistance_;
  std::optional<codec::fec::UserConfiguration> user_configuration_;
  std::optional<codec::fec::CommandStatus> last_status_;
  void send_page(const codec::fec::Page& page);
  void start_calibration(const codec::fec::CalibrationRequest& request, net::any_io_executor loop);
  // Carries out one control page, unless it is refused.
  void perform(const codec::fec::Page& page);
  // The road of the simulation pages received, the profile's defaults for
  // those not.
  Road road() const;
  // Rider and bike as the User Configuration page gave them, the standard
  // masses for what it left out or when none came.
  double total_mass_kg() const;
  std::uint8_t event_count_ = 0;
  std::uint16_t accumulated_power_ = 0;
};

}  // namespace tavrin::ble::stack::sim

#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/codec/ftms_codec.h"
#include "ble/codec/ftms_status.h"
#include "ble/stack/gatt_uuids.h"
#include "ble/stack/sim/calibration_script.h"
#include "ble/stack/sim/streaming_peripheral.h"
#include "ble/stack/sim/trainer_rider.h"

namespace tavrin::ble::stack::sim {

// A smart trainer with the Fitness Machine Service: Indoor Bike Data while
// subscribed, the feature and range reads, and a control point that behaves
// as the standard says (indications first, Request Control before anything
// else, one procedure at a time, control and target lost with the link or on
// Reset). Its power follows the rider: the ERG target, in simulation the
// road of the last simulation parameters at the rider's speed (for the
// standard mass, which FTMS does not carry), else the rider's free power.
// It reports its state in Fitness Machine Status notifications (the last one
// again to each new subscriber, as some machines do) and in Training
// Status, and runs the Spin Down Control procedure with a rider who speeds
// up and coasts. The last writes stay in writes() for tests to check the
// exact bytes.
class FtmsTrainer : public StreamingPeripheral, public Ridden {
 public:
  FtmsTrainer(std::string address, std::string name);

  std::vector<std::string> characteristics() const override;
  void on_disconnected() override;
  void on_subscribed(const std::string& characteristic) override;
  net::awaitable<void> on_write(std::string characteristic, Bytes value, bool with_response) override;
  net::awaitable<Bytes> on_read(std::string characteristic) override;

  // Test controls, beside the rider.
  CalibrationScript calibration;
  std::map<std::uint8_t, std::uint8_t> refuse;  // op code -> result code answered instead of success
  std::set<std::uint8_t> unanswered;            // op codes written but never answered
  double response_delay_s = 0.02;               // from a write to its answer, also one under way
  // What the Feature read answers: cadence, distance, resistance, power and
  // elapsed time; inclination, resistance, power and simulation targets,
  // spin down.
  codec::ftms::Features features{(1u << 1) | (1u << 2) | (1u << 7) | (1u << 12) | (1u << 14),
                          (1u << 1) | (1u << 2) | (1u << 3) | (1u << 13) | (1u << 15)};

  // What the trainer holds.
  bool controlled() const noexcept { return controlled_; }
  const std::optional<codec::ftms::SimulationParameters>& simulation() const noexcept { return simulation_; }
  std::optional<std::int64_t> inclination() const noexcept { return inclination_; }
  std::optional<std::int64_t> resistance_level() const noexcept { return resistance_level_; }
  // The control point writes, oldest first.
  std::vector<Bytes> control_point_writes() const;

  // What a rider or the trainer itself does, as a test asks: the status is
  // carried out (a stop takes the targets off, a lost control lets the
  // controller go, a target changed is set) and notified, unless `silently`.
  void report_status(const codec::ftms::MachineStatus& status, bool silently = false);

 protected:
  Bytes next_value(double step_s) override;

 private:
  // Carries out one procedure and says how it went.
  codec::ftms::ResultCode perform(const codec::ftms::ControlPointRequest& request);
  // No controller and no target: free ride.
  void release_control();
  void answer_later(Bytes response, net::any_io_executor loop);
  void start_spin_down(net::any_io_executor loop);
  void notify_status(const codec::ftms::MachineStatus& status);
  void set_training_status(std::uint8_t status);

  std::shared_ptr<runtime::Task> answering_;  // the procedure in progress
  bool indications_ = false;
  bool controlled_ = false;
  std::optional<codec::ftms::SimulationParameters> simulation_;
  std::optional<std::int64_t> inclination_;
  std::optional<std::int64_t> resistance_level_;
  std::optional<codec::ftms::MachineStatus> last_status_;  // replayed to each new subscriber
  std::uint8_t training_status_ = 0x01;             // idle
};

}  // namespace tavrin::ble::stack::sim

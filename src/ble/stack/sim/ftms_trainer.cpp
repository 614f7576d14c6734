/*
 * Plays a smart trainer that is driven through a control point. A write passes the checks in
 * on_write(), is carried out by perform() on the rider, and is answered at once or by a waiting
 * task; next_value() then packs what the rider does into bike data. Control has to be requested
 * before other procedures, and a lost link, a reset or a reported stop all end in
 * release_control(). Spin-downs run in the calibration script and come back as status
 * notifications. Timed work holds weak pointers, so a shared_ptr must own the object.
 */
#include "ble/stack/sim/ftms_trainer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/runtime/clock.h"

namespace tavrin::ble::stack::sim {
namespace {

using codec::ftms::OpCode;
using codec::ftms::ResultCode;

constexpr codec::ftms::PowerRange power_range{0, 2000, 1};
constexpr codec::ftms::ResistanceRange resistance_range{0.0, 100.0, 0.1};
constexpr codec::ftms::InclinationRange inclination_range{-20.0, 20.0, 0.1};
constexpr std::uint8_t watt_control = 0x0C;
constexpr std::uint8_t idle = 0x01;

// The road of the four fields, from the procedure's units. They carry no
// mass: the rider keeps the standard one.
Road road_of(const codec::ftms::SimulationParameters& p) {
  // For example, grade 250 becomes 2.5 %, crr 40 becomes 0.004, cw 51 becomes 0.51 kg/m and a wind
  // speed of 5000 becomes 5 m/s.
  return {.grade_pct = p.grade * 0.01, .crr = p.crr * 0.0001, .cw_kg_per_m = p.cw * 0.01,
          .head_wind_mps = p.wind_speed * 0.001};
}

}  // namespace

FtmsTrainer::FtmsTrainer(std::string address, std::string name)
    : StreamingPeripheral(std::move(address), std::move(name), ftms::SERVICE_UUID, ftms::INDOOR_BIKE_DATA_UUID) {}

std::vector<std::string> FtmsTrainer::characteristics() const {
  return {ftms::FEATURE_UUID,
          ftms::INDOOR_BIKE_DATA_UUID,
          ftms::SUPPORTED_INCLINATION_RANGE_UUID,
          ftms::SUPPORTED_RESISTANCE_LEVEL_RANGE_UUID,
          ftms::SUPPORTED_POWER_RANGE_UUID,
          ftms::CONTROL_POINT_UUID,
          ftms::MACHINE_STATUS_UUID,
          ftms::TRAINING_STATUS_UUID};
}

void FtmsTrainer::on_disconnected() {
  // Control, the target and subscriptions last as long as the link: a
  // trainer that lost its controller rides free.
  if (answering_) answering_->cancel();
  // Dropped as well as cancelled, so that the busy check in on_write() cannot refuse the first
  // write of the next link.
  answering_.reset();
  calibration.stop();
  // The next link has to subscribe to the control point again before its writes are accepted.
  indications_ = false;
  release_control();
  StreamingPeripheral::on_disconnected();
}

void FtmsTrainer::release_control() {
  controlled_ = false;
  rider.erg_target_w.reset();
  rider.road.reset();
  simulation_.reset();
  inclination_.reset();
  resistance_level_.reset();
  training_status_ = idle;
}

void FtmsTrainer::on_subscribed(const std::string& characteristic) {
  if (characteristic == ftms::CONTROL_POINT_UUID) indications_ = true;
  // There is nothing to replay until notify_status() has run once; statuses reported silently do
  // not get into last_status_.
  if (characteristic == ftms::MACHINE_STATUS_UUID && last_status_)
    notify(ftms::MACHINE_STATUS_UUID, codec::ftms::encode_machine_status(*last_status_));
  if (characteristic == ftms::TRAINING_STATUS_UUID)
    notify(ftms::TRAINING_STATUS_UUID, codec::ftms::encode_training_status({training_status_}));
  StreamingPeripheral::on_subscribed(characteristic);
}

void FtmsTrainer::notify_status(const codec::ftms::MachineStatus& status) {
  last_status_ = status;
  notify(ftms::MACHINE_STATUS_UUID, codec::ftms::encode_machine_status(status));
}

void FtmsTrainer::set_training_status(std::uint8_t status) {
  // A repeated status is not sent again, so a row of power targets gives one notification, at the
  // first.
  if (status == training_status_) return;
  training_status_ = status;
  notify(ftms::TRAINING_STATUS_UUID, codec::ftms::encode_training_status({status}));
}

void FtmsTrainer::report_status(const codec::ftms::MachineStatus& status, bool silently) {
  using codec::ftms::StatusOp;
  switch (static_cast<StatusOp>(status.op_code)) {
    // Only control goes: the targets stay with the rider, but the next procedure is refused until
    // control is requested again.
    case StatusOp::control_permission_lost: controlled_ = false; break;
    case StatusOp::stopped_or_paused_by_user:
    case StatusOp::stopped_by_safety_key:
    case StatusOp::reset:
      calibration.stop();
      release_control();
      break;
    case StatusOp::target_power_changed:
      // Without a value the rider keeps the present mode, and the status is still notified.
      if (status.value) {
        rider.road.reset();
        rider.erg_target_w = static_cast<double>(*status.value);
      }
      break;
    default: break;
  }
  // Comes after the change, so the trainer already holds the new state when the status goes out.
  if (!silently) notify_status(status);
}

void FtmsTrainer::start_spin_down(net::any_io_executor loop) {
  std::weak_ptr<FtmsTrainer> weak = std::static_pointer_cast<FtmsTrainer>(shared_from_this());
  calibration.start_spin_down(std::move(loop), [weak](const CalibrationScript::Report& report) {
    auto self = weak.lock();
    if (!self) return;
    using What = CalibrationScript::Report::What;
    // Wraps a spin-down outcome in a machine status; only a success passes a time.
    const auto spin_down = [&](codec::ftms::SpinDownStatus what, std::optional<std::int64_t> time_ms = std::nullopt) {
      self->notify_status({static_cast<std::uint8_t>(codec::ftms::StatusOp::spin_down_status),
                           static_cast<std::int64_t>(what), std::nullopt, time_ms});
    };
    switch (report.what) {
      case What::speed: break;  // the next Indoor Bike Data carries it
      case What::reached_target: spin_down(codec::ftms::SpinDownStatus::stop_pedaling); break;
      case What::done: spin_down(codec::ftms::SpinDownStatus::success, CalibrationScript::SPIN_DOWN_TIME_MS); break;
      case What::failed: spin_down(codec::ftms::SpinDownStatus::error); break;
    }
  });
}

std::vector<Bytes> FtmsTrainer::control_point_writes() const {
  std::vector<Bytes> out;
  for (const auto& w : writes())
    if (w.characteristic == ftms::CONTROL_POINT_UUID) out.push_back(w.value);
  return out;
}

net::awaitable<void> FtmsTrainer::on_write(std::string characteristic, Bytes value, bool) {
  if (characteristic != ftms::CONTROL_POINT_UUID) co_return;
  // What BlueZ reports for the ATT error "Client Characteristic
  // Configuration Descriptor Improperly Configured".
  if (!indications_) throw std::runtime_error("Operation failed with ATT error: 0xfd");
  // "Procedure Already In Progress": the standard has the trainer refuse a
  // write while the previous procedure is unanswered.
  if (answering_ && !answering_->done()) throw std::runtime_error("Operation failed with ATT error: 0xfe");
  // Has to come before the op code is taken from the first byte.
  if (value.empty()) throw std::runtime_error("Operation failed with ATT error: 0x0d");

  const std::uint8_t op_code = value[0];
  codec::ftms::ControlPointResponse response{op_code, 0, {}};
  // A refusal is looked up before the request is decoded, so a refused op code never reaches
  // perform() and changes nothing, even if its parameters are malformed.
  if (auto refusal = refuse.find(op_code); refusal != refuse.end()) {
    response.result_code = refusal->second;
  } else if (auto request = codec::ftms::decode_control_point_request(value)) {
    response.result_code = static_cast<std::uint8_t>(perform(*request));
  } else {
    response.result_code = static_cast<std::uint8_t>(ResultCode::invalid_parameter);
  }
  // Looks at the result as well as the op code, so a start that was refused, or sent without
  // control, does not set the rider off. The size test guards the read of the second byte.
  const bool spin_down_started = op_code == static_cast<std::uint8_t>(OpCode::spin_down_control) &&
                                 response.result_code == static_cast<std::uint8_t>(ResultCode::success) &&
                                 value.size() == 2 && value[1] == static_cast<std::uint8_t>(codec::ftms::SpinDown::start);
  if (spin_down_started) {
    response.parameter = codec::ftms::encode_spin_down_window(
        {CalibrationScript::WINDOW_LOW_KMH, CalibrationScript::WINDOW_HIGH_KMH});
    start_spin_down(co_await net::this_coro::executor);
  }
  // The procedure has been carried out by now and only its answer is left out. No task is started
  // for it, so the next write is not turned away as busy.
  if (unanswered.contains(op_code)) co_return;
  auto answer = codec::ftms::encode_control_point_response(response);
  // An answer due at once needs no task to wait in: it is on its way now, and
  // the stack hands it over after the write has completed, as on air.
  if (response_delay_s <= 0) notify(ftms::CONTROL_POINT_UUID, std::move(answer));
  else answer_later(std::move(answer), co_await net::this_coro::executor);
}

// Runs the wait as a task kept in answering_, which is what makes on_write() refuse further writes
// until the answer is out.
void FtmsTrainer::answer_later(Bytes response, net::any_io_executor loop) {
  std::weak_ptr<FtmsTrainer> weak = std::static_pointer_cast<FtmsTrainer>(shared_from_this());
  answering_ = runtime::Task::spawn(
      std::move(loop), "sim-ftms-answer " + address(),
      [weak, response = std::move(response)](runtime::Task&) -> net::awaitable<void> {
        // Due response_delay_s after the write, as the setting stands now:
        // a test that ends a long delay gets the overdue answer too.
        for (double waited = 0;;) {
          double left = 0;
          // The strong pointer lives only for this statement and not across the sleep, so a
          // waiting answer does not keep the trainer alive.
          if (auto self = weak.lock()) left = self->response_delay_s - waited;
          else co_return;
          if (left <= 0) break;
          // Sleeps at most a second at a time, so a changed delay is noticed soon: 2.5 s is waited
          // as 1, 1 and 0.5. If 60 s is cut to 0 during the wait, the answer leaves at the next
          // wake-up.
          const double step = std::min(left, 1.0);
          co_await runtime::sleep_for(runtime::Seconds(step));
          waited += step;
        }
        if (auto self = weak.lock()) self->notify(ftms::CONTROL_POINT_UUID, response);
      });
}

codec::ftms::ResultCode FtmsTrainer::perform(const codec::ftms::ControlPointRequest& request) {
  const auto op = static_cast<OpCode>(request.op_code);
  // Handled ahead of the control check, as it is the one procedure allowed without control.
  if (op == OpCode::request_control) {
    controlled_ = true;
    return ResultCode::success;
  }
  if (!controlled_) return ResultCode::control_not_permitted;
  // Any other target ends a spin-down under way, as the standard has it.
  if (op != OpCode::spin_down_control && op != OpCode::start_or_resume && calibration.running()) {
    calibration.stop();
    notify_status({static_cast<std::uint8_t>(codec::ftms::StatusOp::spin_down_status),
                   static_cast<std::int64_t>(codec::ftms::SpinDownStatus::error)});
  }
  switch (op) {
    case OpCode::reset:
      // Takes control away too, so the controller has to request it again after a reset.
      release_control();
      return ResultCode::success;
    case OpCode::start_or_resume:
    case OpCode::stop_or_pause:
      return ResultCode::success;
    case OpCode::spin_down_control:
      if (!features.sets(codec::ftms::TargetSetting::spin_down)) return ResultCode::op_code_not_supported;
      // Ignore ends the spin-down without an error status. A start is only approved here;
      // on_write() launches it once it sees the success.
      if (request.value == static_cast<std::int64_t>(codec::ftms::SpinDown::ignore)) calibration.stop();
      return ResultCode::success;
    // Each target replaces the one before: one mode at a time.
    case OpCode::set_target_power:
      rider.road.reset();
      rider.erg_target_w = static_cast<double>(*request.value);
      set_training_status(watt_control);
      return ResultCode::success;
    case OpCode::set_target_resistance_level:
      // With target and road both gone the rider is back on free power; the level is only held and
      // shown in the bike data.
      rider.erg_target_w.reset();
      rider.road.reset();
      resistance_level_ = request.value;
      return ResultCode::success;
    case OpCode::set_target_inclination:
      rider.erg_target_w.reset();
      rider.road.reset();
      inclination_ = request.value;
      return ResultCode::success;
    case OpCode::set_indoor_bike_simulation_parameters:
      rider.erg_target_w.reset();
      // Held in the units of the procedure for simulation(), while the rider gets the converted
      // road.
      simulation_ = request.simulation;
      rider.road = road_of(*simulation_);
      return ResultCode::success;
    default:
      return ResultCode::op_code_not_supported;
  }
}

// Answers the feature and range reads itself and leaves other characteristics to the base class.
net::awaitable<Bytes> FtmsTrainer::on_read(std::string characteristic) {
  if (characteristic == ftms::FEATURE_UUID) co_return codec::ftms::encode_fitness_machine_feature(features);
  if (characteristic == ftms::SUPPORTED_POWER_RANGE_UUID) co_return codec::ftms::encode_supported_power_range(power_range);
  if (characteristic == ftms::SUPPORTED_RESISTANCE_LEVEL_RANGE_UUID)
    co_return codec::ftms::encode_supported_resistance_level_range(resistance_range);
  if (characteristic == ftms::SUPPORTED_INCLINATION_RANGE_UUID)
    co_return codec::ftms::encode_supported_inclination_range(inclination_range);
  co_return co_await StreamingPeripheral::on_read(std::move(characteristic));
}

Bytes FtmsTrainer::next_value(double step_s) {
  // The rider moves on first, so that speed, distance and time belong to the end of this step.
  rider.advance(step_s);
  const auto sample = rider.next_sample();
  codec::ftms::IndoorBikeData data;
  // While the calibration script has a speed it replaces the rider's; cadence, power and distance
  // still come from the rider.
  data.instantaneous_speed = calibration.speed_kmh().value_or(rider.speed_kmh());
  data.instantaneous_cadence = sample.cadence_rpm;
  data.total_distance = std::llround(rider.distance_m);
  data.resistance_level = resistance_level_.value_or(0);
  data.instantaneous_power = std::llround(sample.power_w);
  data.elapsed_time = std::llround(rider.elapsed_s);
  return codec::ftms::encode_indoor_bike_data(data);
}

}  // namespace tavrin::ble::stack::sim

/*
 * Plays a smart trainer that speaks FE-C frames over one notify and one write characteristic. A
 * written frame takes one of three paths: a page request is answered at once, a calibration
 * request starts the calibration script, whose reports come back as pages, and the rest goes to
 * perform(), which changes the rider and records a status. The streaming rounds read that same
 * rider, so a control page shows in the power of later rounds. Calibration callbacks hold weak
 * pointers, so the object must be owned by a shared_ptr.
 */
#include "ble/stack/sim/fec_trainer.h"

#include <cmath>

namespace tavrin::ble::stack::sim {
namespace {

// What the simulated trainer measures in a calibration.
constexpr double calibration_temperature_c = 22.0;
constexpr std::uint16_t measured_zero_offset = 512;

}  // namespace

FecTrainer::FecTrainer(std::string address, std::string name)
    : StreamingPeripheral(std::move(address), std::move(name), fec::SERVICE_UUID, fec::NOTIFY_UUID) {}

std::vector<std::string> FecTrainer::characteristics() const { return {fec::NOTIFY_UUID, fec::WRITE_UUID}; }

// Decodes the recorded writes afresh at each call and does not look at refuse, so a page that
// perform() turned down counts as received too.
std::vector<codec::fec::Page> FecTrainer::pages_received() const {
  std::vector<codec::fec::Page> out;
  for (const auto& w : writes())
    if (w.characteristic == fec::WRITE_UUID)
      if (auto frame = codec::fec::decode_frame(w.value); frame && !codec::fec::decode_request_data_page(frame->page))
        out.push_back(frame->page);
  return out;
}

std::vector<std::uint8_t> FecTrainer::pages_requested() const {
  std::vector<std::uint8_t> out;
  for (const auto& w : writes())
    if (w.characteristic == fec::WRITE_UUID)
      if (auto frame = codec::fec::decode_frame(w.value))
        if (auto requested = codec::fec::decode_request_data_page(frame->page)) out.push_back(*requested);
  return out;
}

void FecTrainer::on_disconnected() {
  calibration.stop();
  rider.erg_target_w.reset();
  rider.road.reset();
  basic_resistance_ = 0.0;
  track_resistance_.reset();
  user_configuration_.reset();
  // Has to follow the reset of user_configuration_, which total_mass_kg() reads; in the other
  // order the next rider would keep the last user's weight.
  rider.total_mass_kg = total_mass_kg();
  StreamingPeripheral::on_disconnected();
}

void FecTrainer::send_page(const codec::fec::Page& page) {
  notify(fec::NOTIFY_UUID, codec::fec::encode_frame({codec::fec::BROADCAST_DATA, codec::fec::CHANNEL, page}));
}

net::awaitable<void> FecTrainer::on_write(std::string characteristic, Bytes value, bool) {
  if (characteristic != fec::WRITE_UUID) co_return;
  // As on air, a page that arrives damaged is simply not acted on.
  const auto frame = codec::fec::decode_frame(value);
  if (!frame) co_return;
  // A page request ends in this branch, so it never replaces last_status_. Pages other than these
  // two get no answer.
  if (const auto requested = codec::fec::decode_request_data_page(frame->page)) {
    if (*requested == codec::fec::page_number::capabilities) send_page(codec::fec::encode_capabilities(capabilities));
    if (*requested == codec::fec::page_number::command_status && confirm_commands)
      send_page(codec::fec::encode_command_status(last_status_.value_or(codec::fec::CommandStatus{})));
    co_return;
  }
  if (const auto request = codec::fec::decode_calibration_request(frame->page)) {
    start_calibration(*request, co_await net::this_coro::executor);
    co_return;
  }
  perform(frame->page);
  if (confirm_commands && announce_command_status && last_status_) send_page(codec::fec::encode_command_status(*last_status_));
}

void FecTrainer::start_calibration(const codec::fec::CalibrationRequest& request, net::any_io_executor loop) {
  // The script is a member of this trainer, so a strong pointer in its callback could make the
  // trainer keep itself alive.
  std::weak_ptr<FecTrainer> weak = std::static_pointer_cast<FecTrainer>(shared_from_this());
  using Report = CalibrationScript::Report;
  // A request for both runs only the spin-down; a request for neither starts nothing and sends
  // nothing.
  if (request.spin_down) {
    // Shared, because the lambda cannot change its own captures. Once set, the flag stays set, so
    // the speed still counts as reached while the rider coasts down again.
    auto reached = std::make_shared<bool>(false);
    calibration.start_spin_down(std::move(loop), [weak, reached](const Report& report) {
      auto self = weak.lock();
      if (!self) return;
      if (report.what == Report::What::reached_target) *reached = true;
      // These two reports end the procedure and give the one response page; the others become
      // progress pages. The time is filled in only after a success.
      if (report.what == Report::What::done || report.what == Report::What::failed) {
        codec::fec::CalibrationResponse answer;
        answer.spin_down_success = report.what == Report::What::done;
        answer.temperature_c = calibration_temperature_c;
        if (answer.spin_down_success) answer.spin_down_time_ms = CalibrationScript::SPIN_DOWN_TIME_MS;
        self->send_page(codec::fec::encode_calibration_response(answer));
        return;
      }
      codec::fec::CalibrationProgress progress;
      progress.spin_down_pending = true;
      progress.temperature_condition = codec::fec::TemperatureCondition::ok;
      progress.speed_condition = *reached ? codec::fec::SpeedCondition::ok : codec::fec::SpeedCondition::too_low;
      progress.temperature_c = calibration_temperature_c;
      progress.target_speed_kmh = CalibrationScript::TARGET_KMH;
      progress.target_spin_down_time_ms = 4000;
      self->send_page(codec::fec::encode_calibration_progress(progress));
    });
  } else if (request.zero_offset) {
    calibration.start_zero_offset(std::move(loop), [weak](const Report& report) {
      auto self = weak.lock();
      if (!self) return;
      codec::fec::CalibrationResponse answer;
      answer.zero_offset_success = report.what == Report::What::done;
      answer.temperature_c = calibration_temperature_c;
      if (answer.zero_offset_success) answer.zero_offset = measured_zero_offset;
      self->send_page(codec::fec::encode_calibration_response(answer));
    });
  }
}

void FecTrainer::perform(const codec::fec::Page& page) {
  const auto number = page[0];
  // Target power (49), wind (50) and track (51) lie within this run of page numbers. User
  // Configuration (55) lies outside it and is let through by name; other pages return before they
  // touch last_status_.
  const bool control = number >= codec::fec::page_number::basic_resistance && number <= codec::fec::page_number::track_resistance;
  if (!control && number != codec::fec::page_number::user_configuration) return;
  // A refusal is recorded for the status page and leaves the rider and the held values as they
  // were.
  if (auto refusal = refuse.find(number); refusal != refuse.end()) {
    last_status_ = codec::fec::command_status_for(page, refusal->second);
    return;
  }
  last_status_ = codec::fec::command_status_for(page, codec::fec::CommandResult::pass);
  // Target power, basic resistance and track resistance each choose the
  // mode; wind and the user configuration only change the simulation.
  if (auto watts = codec::fec::decode_target_power(page)) {
    // The target and the road exclude each other: each page that chooses a mode clears what the
    // other modes set.
    rider.road.reset();
    rider.erg_target_w = *watts;
  } else if (auto percent = codec::fec::decode_basic_resistance(page)) {
    rider.erg_target_w.reset();
    rider.road.reset();
    basic_resistance_ = *percent;
  } else if (auto track = codec::fec::decode_track_resistance(page)) {
    rider.erg_target_w.reset();
    track_resistance_ = *track;
    // Needs the new track_resistance_ in place, since road() builds from the held values and not
    // from the page.
    rider.road = road();
  } else if (auto wind = codec::fec::decode_wind_resistance(page)) {
    wind_resistance_ = *wind;
    // Without a road the wind is only stored, and takes effect with the next Track Resistance
    // page.
    if (rider.road) rider.road = road();
  } else if (auto user = codec::fec::decode_user_configuration(page)) {
    user_configuration_ = *user;
    rider.total_mass_kg = total_mass_kg();
  }
}

// Merges the last track and wind pages into the rider's units. A coefficient of 0.5 with a
// drafting factor of 0.8 gives 0.4 kg/m, and a wind of 36 km/h gives 10 m/s.
Road FecTrainer::road() const {
  const auto track = track_resistance_.value_or(codec::fec::TrackResistance{});
  const auto wind = wind_resistance_.value_or(codec::fec::WindResistance{});
  // Drafting shelters the rider from part of the air.
  return {.grade_pct = track.grade, .crr = track.crr, .cw_kg_per_m = wind.coefficient * wind.drafting_factor,
          .head_wind_mps = wind.wind_speed / 3.6};
}

double FecTrainer::total_mass_kg() const {
  const auto user = user_configuration_.value_or(codec::fec::UserConfiguration{});
  return user.user_weight.value_or(STANDARD_RIDER_MASS_KG) + user.bike_weight.value_or(STANDARD_BIKE_MASS_KG);
}

// Sends the general page itself and returns the trainer page as the round's value, which keeps the
// two in that order.
Bytes FecTrainer::next_value(double step_s) {
  rider.advance(step_s);
  const auto sample = rider.next_sample();
  const auto power = std::llround(sample.power_w);

  codec::fec::GeneralFePage general;
  // Counts quarter seconds in one byte that wraps: 70.3 s is 281 quarters, sent as 25. The
  // distance wraps the same way in whole metres.
  general.elapsed_time = static_cast<std::uint8_t>(std::llround(std::floor(rider.elapsed_s * 4)) % 256);
  general.distance = static_cast<std::uint8_t>(std::llround(std::floor(rider.distance_m)) % 256);
  general.distance_enabled = true;
  // During a calibration the script's speed, where it has one, stands in for the rider's.
  general.speed = calibration.speed_kmh().value_or(rider.speed_kmh());
  general.heart_rate = heart_rate_bpm;
  general.fe_state = static_cast<std::uint8_t>(codec::fec::FeState::in_use);
  notify(fec::NOTIFY_UUID, codec::fec::encode_frame({codec::fec::BROADCAST_DATA, codec::fec::CHANNEL, codec::fec::encode_general_fe_data(general)}));

  codec::fec::SpecificTrainerPage trainer;
  trainer.update_event_count = ++event_count_;
  // A running sum modulo 65536: 65500 plus 200 W becomes 164. A receiver works with differences
  // between pages, so the wrap does no harm.
  accumulated_power_ = static_cast<std::uint16_t>(accumulated_power_ + power);
  trainer.accumulated_power = accumulated_power_;
  trainer.instantaneous_cadence = std::llround(sample.cadence_rpm);
  trainer.instantaneous_power = power;
  trainer.fe_state = static_cast<std::uint8_t>(codec::fec::FeState::in_use);
  return codec::fec::encode_frame({codec::fec::BROADCAST_DATA, codec::fec::CHANNEL, codec::fec::encode_specific_trainer_data(trainer)});
}

}  // namespace tavrin::ble::stack::sim

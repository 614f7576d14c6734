#include "ble/drivers/fec_trainer_controller.h"

#include <cmath>
#include <cstdint>

namespace tavrin::ble {
namespace {

constexpr double incline_crr = 0.004;
constexpr double drafting_factor = 1.0;

}  // namespace

FecTrainerController::FecTrainerController(std::shared_ptr<Client> client, TrainerCallback measurement_callback)
    : TrainerController(client, std::move(measurement_callback), fec_capabilities(std::nullopt)),
      fec_(std::move(client)) {}

net::awaitable<void> FecTrainerController::subscribe() {
  fec_.set_general_fe_handler([this](const fec::GeneralFeData& data) { on_general_fe_data(data); });
  fec_.set_specific_trainer_handler([this](const fec::SpecificTrainerPage& page) { on_specific_trainer_data(page); });
  co_await fec_.start_notifications();
}

net::awaitable<void> FecTrainerController::read_capability_answers() {
  capabilities_page_.reset();
  co_await read_into(capabilities_page_, fec_.read_capabilities(), "FE Capabilities page");
}

net::awaitable<void> FecTrainerController::send_simulation(SimulationValues values, ProfileTimer& profile) {
  // Who rides goes first, so that the trainer weighs the new grade with it;
  // like wind, only when it changes, and again on every new link.
  if (values.user && last_user_configuration_ != values.user) {
    co_await fec_.set_user_configuration(*values.user);
    last_user_configuration_ = values.user;
    profile.step("tacx_user_configuration");
  }
  co_await fec_.set_track_resistance({values.grade * 0.01, values.crr * 0.0001});
  profile.step("tacx_track_resistance");
  // Wind rarely changes during a ride, so its page goes out only when it
  // does; the memo is set once the trainer has taken the page.
  const fec::WindResistance wind{values.cw * 0.01, values.wind_speed * 0.001 * 3.6, drafting_factor};
  if (last_wind_resistance_ != wind) {
    co_await fec_.set_wind_resistance(wind);
    last_wind_resistance_ = wind;
    profile.step("tacx_wind_resistance");
  } else {
    profile.note("tacx_wind_skipped unchanged");
  }
}

net::awaitable<void> FecTrainerController::send_target_incline(int inclination) {
  co_await fec_.set_track_resistance({inclination * 0.1, incline_crr});
}

void FecTrainerController::on_specific_trainer_data(const fec::SpecificTrainerPage& page) {
  deliver("FE-C", [&] {
    std::optional<double> cadence, power;
    if (page.instantaneous_cadence) cadence = static_cast<double>(*page.instantaneous_cadence);
    if (page.instantaneous_power) power = static_cast<double>(*page.instantaneous_power);
    TrainerMeasurements m = new_record(cadence, power);
    m.power = page.instantaneous_power;
    if (last_general_fe_) {
      m.speed = last_general_fe_->speed;
      m.distance = last_general_fe_->distance;
      m.heartRate = last_general_fe_->heart_rate;
      m.elapsedTime = static_cast<std::int64_t>(std::trunc(last_general_fe_->elapsed_time));
    }
    return m;
  });
}

}  // namespace tavrin::ble

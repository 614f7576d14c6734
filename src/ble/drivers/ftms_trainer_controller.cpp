#include "ble/drivers/ftms_trainer_controller.h"

#include <cmath>
#include <cstdint>

namespace tavrin::ble {
namespace {

std::int64_t whole(double value) { return std::llround(value); }

Json power_range_json(const std::optional<ftms::PowerRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_power", range->minimum},
              {"maximum_power", range->maximum},
              {"minimum_increment", range->increment}};
}

Json resistance_range_json(const std::optional<ftms::ResistanceRange>& range) {
  if (!range) return nullptr;
  return Json{{"minimum_level", range->minimum},
              {"maximum_level", range->maximum},
              {"minimum_increment", range->increment}};
}

Json features_json(const std::optional<ftms::Features>& features) {
  if (!features) return nullptr;
  Json out = Json::object();
  for (std::size_t bit = 0; bit < ftms::MACHINE_FEATURE_NAMES.size(); ++bit)
    out[ftms::MACHINE_FEATURE_NAMES[bit]] = ((features->machine >> bit) & 1U) != 0;
  for (std::size_t bit = 0; bit < ftms::TARGET_SETTING_FEATURE_NAMES.size(); ++bit)
    out[ftms::TARGET_SETTING_FEATURE_NAMES[bit]] = ((features->target_setting >> bit) & 1U) != 0;
  return out;
}

}  // namespace

FtmsTrainerController::FtmsTrainerController(std::shared_ptr<Client> client, TrainerCallback measurement_callback)
    : TrainerController(client, std::move(measurement_callback), ftms_capabilities({})), ftms_(std::move(client)) {}

net::awaitable<void> FtmsTrainerController::subscribe() {
  ftms_.set_indoor_bike_data_handler([this](const ftms::IndoorBikeData& data) { on_indoor_bike_data(data); });
  co_await ftms_.start_indoor_bike_data();
}

net::awaitable<void> FtmsTrainerController::read_capability_answers() {
  reads_ = {};
  co_await read_into(reads_.features, ftms_.read_fitness_machine_feature(), "Fitness Machine Feature");
  co_await read_into(reads_.power, ftms_.read_supported_power_range(), "Supported Power Range");
  co_await read_into(reads_.resistance, ftms_.read_supported_resistance_level_range(),
                     "Supported Resistance Level Range");
  co_await read_into(reads_.inclination, ftms_.read_supported_inclination_range(), "Supported Inclination Range");
}

net::awaitable<void> FtmsTrainerController::run(net::awaitable<void> procedure) {
  try {
    co_await std::move(procedure);
  } catch (const ftms::ProcedureFailed& e) {
    if (e.result_code() == static_cast<std::uint8_t>(ftms::ResultCode::control_not_permitted)) has_control_ = false;
    throw;
  }
}

net::awaitable<void> FtmsTrainerController::acquire_control() {
  if (has_control_) co_return;
  ProfileTimer profile("trainer_acquire_control", protocol_name(), client()->address());
  co_await ftms_.enable_control_point_indications();
  profile.step("indications");
  co_await ftms_.request_control();
  profile.step("request_control");
  co_await ftms_.start_or_resume();
  profile.step("start_or_resume");
  has_control_ = true;
  trainer_log().info("Acquired FTMS control for {}", client()->address());
  profile.done();
}

net::awaitable<void> FtmsTrainerController::send_simulation(SimulationValues values, ProfileTimer& profile) {
  co_await run(ftms_.set_indoor_bike_simulation_parameters(
      {whole(values.wind_speed), whole(values.grade), whole(values.crr), whole(values.cw)}));
  profile.step("simulation_parameters");
}

net::awaitable<void> FtmsTrainerController::stop() {
  co_await run(ftms_.stop_or_pause(ftms::StopOrPause::stop));
  has_control_ = false;
}

net::awaitable<void> FtmsTrainerController::reset() {
  co_await run(ftms_.reset());
  has_control_ = false;
}

net::awaitable<Json> FtmsTrainerController::get_supported_power_range() {
  co_return power_range_json(co_await ftms_.read_supported_power_range());
}

net::awaitable<Json> FtmsTrainerController::get_supported_resistance_range() {
  co_return resistance_range_json(co_await ftms_.read_supported_resistance_level_range());
}

net::awaitable<Json> FtmsTrainerController::get_features() {
  co_return features_json(co_await ftms_.read_fitness_machine_feature());
}

void FtmsTrainerController::on_indoor_bike_data(const ftms::IndoorBikeData& data) {
  deliver("FTMS", [&] {
    std::optional<double> power;
    if (data.instantaneous_power) power = static_cast<double>(*data.instantaneous_power);
    TrainerMeasurements m = new_record(data.instantaneous_cadence, power);
    m.speed = data.instantaneous_speed;
    m.avgSpeed = data.average_speed;
    m.avgCadence = data.average_cadence;
    m.distance = data.total_distance;
    m.resistanceLevel = data.resistance_level;
    m.power = data.instantaneous_power;
    m.avgPower = data.average_power;
    m.totalEnergy = data.total_energy;
    m.energyPerHour = data.energy_per_hour;
    m.energyPerMinute = data.energy_per_minute;
    m.heartRate = data.heart_rate;
    m.metabolicEquivalent = data.metabolic_equivalent;
    m.elapsedTime = data.elapsed_time;
    m.remainingTime = data.remaining_time;
    return m;
  });
}

}  // namespace tavrin::ble

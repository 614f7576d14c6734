// A trainer's ride settings: the ERG ramp and guard, the grade's shaping
// and the physics sent with a slope.
#include "api/app.h"
#include "api/conventions.h"
#include "api/loop_call.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

const std::string TRAINER = "trainer";

http::Response settings_answer(const ride::RideSettings& settings) {
  // The answer is the stored form itself, so changing what the store keeps also changes what
  // clients see.
  return http::Response::json(ride::settings_to_stored(settings));
}

http::Response read_settings(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  if (!context.manager.storage().view()->device(id, TRAINER)) return http::Response::error("Trainer is not saved", 404);
  return settings_answer(context.ride.settings(id));
}

// Every field is checked before anything is stored: one bad field changes
// nothing.
ride::RideSettings merged_settings(ride::RideSettings settings, const Json& body) {
  // `settings` is the caller's current set, taken by value: fields the body leaves out keep their
  // values, and a refusal throws only this copy away.
  for (const auto& [name, value] : body.items()) {
    const auto* setting = ride::find_setting(name);
    if (!setting) throw ClientError(400, fmt::format("{} is not a ride setting", name));
    const double number = *number_field(body, name);
    if (const auto refused = ride::refuse_setting(*setting, number)) throw ClientError(400, *refused);
    // The arrow binds tighter than `.*`: the member pointer is read from the setting, then used to
    // reach the field.
    settings.*setting->member = number;
  }
  return settings;
}

net::awaitable<http::Response> write_settings(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  context.leases->require(id, request);
  auto& storage = context.manager.storage();
  const Json body = read_body(request);
  if (!storage.view()->device(id, TRAINER)) co_return http::Response::error("Trainer is not saved", 404);
  const auto settings = merged_settings(context.ride.settings(id), body);
  std::vector<storage::StoreChange> change{storage::MergeSettings{id, Json{{ride::STORE_KEY, ride::settings_to_stored(settings)}}, TRAINER}};
  co_return co_await guarded("Update ride settings error", [&]() -> net::awaitable<http::Response> {
    // Stored first, applied second: settings_changed gets only the id, not the new values. If the
    // commit throws, nothing is applied; if the 5 seconds run out afterwards, the settings are
    // already stored although the call fails.
    co_await storage.commit(std::move(change));
    std::function<net::awaitable<void>()> apply = [&context, id] { return context.ride.settings_changed(id); };
    co_await run_on_loop<void>(context.manager, "Ride settings", 5.0, std::move(apply));
    // Read afresh, so the answer shows the settings now in force.
    co_return settings_answer(context.ride.settings(id));
  });
}

}  // namespace

// The write waits for the store and the BLE loop, so only the read is marked as never blocking.
void register_ride_routes(http::Router& router, ApiContext& context) {
  router.add(
      "GET", "/api/trainer/<device_id>/ride-settings",
      [&context](const http::Request& request) { return read_settings(context, request); }, http::Blocking::never);
  router.add("PUT", "/api/trainer/<device_id>/ride-settings",
             [&context](const http::Request& request) { return write_settings(context, request); });
}

}  // namespace tavrin::api

// Virtual shifting: a trainer's gear table and drivetrain, and the gear the
// rider is in.
#include "api/app.h"
#include "api/conventions.h"
#include "api/loop_call.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

// Reads, replaces and steps a trainer's gears over HTTP, keeping no state here: the settings live
// behind context.ride. The requests that change something share one path: a lease check on the
// device, a lookup of the saved trainer, validation of the body where there is one, then a job
// handed to run_on_loop, whose result becomes the answer. Reading takes neither lease nor loop.
// Errors in a body are thrown as ClientError 400 before a job is handed over, so a refused body
// never reaches the loop.
const std::string SHIFTED_TYPE = "trainer";
// A shift waits for its command like any trainer command.
constexpr double SHIFT_LIMIT_S = 60.0;
// A shift past either end of the table stops there; past this it is no
// shift a rider makes.
constexpr int MAX_DELTA = 1000;

Json gear_answer(const ride::GearSettings& gears) {
  const int count = static_cast<int>(gears.ratios.size());
  if (!gears.index) return Json{{"index", nullptr}, {"count", count}, {"ratio", nullptr}};
  // The index counts from 0 and must lie inside ratios, as it is not tested here: index 3 of 12
  // ratios answers 3, 12 and the fourth ratio.
  return Json{{"index", *gears.index}, {"count", count}, {"ratio", gears.ratios[*gears.index]}};
}

void require_saved_trainer(ApiContext& context, const std::string& id) {
  if (!context.manager.storage().view()->device(id, SHIFTED_TYPE)) throw ClientError(404, "Trainer is not saved");
}

// `name` must be a member that field finds, because the pointer is used without a test. An empty
// list passes here and is left to the refuse_ functions.
std::vector<double> number_list(const Json& body, const char* name) {
  const Json* list = field(body, name);
  if (!list->is_array()) throw ClientError(400, fmt::format("{} must be a list of numbers", name));
  std::vector<double> values;
  for (const auto& item : *list) {
    if (!item.is_number()) throw ClientError(400, fmt::format("{} must be a list of numbers", name));
    values.push_back(item.get<double>());
  }
  return values;
}

// Every member is checked before anything is stored: one bad member
// changes nothing.
ride::GearSettings merged_gears(ride::GearSettings gears, const Json& body) {
  // Either list alone sets this, so half a pair is refused below instead of being ignored.
  const bool drivetrain = field(body, "chainrings") || field(body, "cogs");
  if (field(body, "ratios") && drivetrain) throw ClientError(400, "ratios or chainrings and cogs, not both");
  for (const auto& [name, value] : body.items()) {
    if (name == "ratios") {
      auto ratios = number_list(body, "ratios");
      if (const auto refused = ride::refuse_ratios(ratios, "ratios")) throw ClientError(400, *refused);
      gears.ratios = std::move(ratios);
    } else if (name == "chainrings" || name == "cogs") {
      // Ratios need both lists, so the pair waits until the loop has passed every other member.
      continue;
    } else {
      if (name != "real_ratio" && name != "wheel_circumference_m" && name != "erg_step_w")
        throw ClientError(400, fmt::format("{} is not a gear setting", name));
      const auto number = number_field(body, name);
      if (const auto refused = ride::refuse_gear_setting(name.c_str(), *number)) throw ClientError(400, *refused);
      // The last arm stands for erg_step_w only because the name test above lets no fourth name
      // through; a setting added to that test alone would be written to erg_step_w.
      gears.*(name == "real_ratio"              ? &ride::GearSettings::real_ratio
              : name == "wheel_circumference_m" ? &ride::GearSettings::wheel_circumference_m
                                                : &ride::GearSettings::erg_step_w) = *number;
    }
  }
  if (drivetrain) {
    if (!field(body, "chainrings") || !field(body, "cogs")) throw ClientError(400, "chainrings and cogs go together");
    const auto rings = number_list(body, "chainrings");
    const auto cogs = number_list(body, "cogs");
    for (const auto& [teeth, name] : {std::pair{&rings, "chainrings"}, std::pair{&cogs, "cogs"}})
      if (const auto refused = ride::refuse_teeth(*teeth, name)) throw ClientError(400, *refused);
    gears.ratios = ride::ratios_of(rings, cogs);
    // Lists that each pass can still combine into a table that breaks the rules for ratios, so the
    // result is checked like one sent directly.
    if (const auto refused = ride::refuse_ratios(gears.ratios, "chainrings and cogs")) throw ClientError(400, *refused);
  }
  return gears;
}

http::Response read_gears(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  require_saved_trainer(context, id);
  return http::Response::json(ride::gears_to_json(context.ride.gears(id)));
}

net::awaitable<http::Response> write_gears(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  context.leases->require(id, request);
  const Json body = read_body(request);
  require_saved_trainer(context, id);
  // Merging onto the current settings lets the body be partial: one that holds only erg_step_w
  // leaves the ratios and the other settings as they were.
  const auto gears = merged_gears(context.ride.gears(id), body);
  co_return co_await guarded("Update gears error", [&]() -> net::awaitable<http::Response> {
    // The job holds its own copies of id and gears and so does not lean on this coroutine's frame;
    // context is held by reference and must outlive the job.
    std::function<net::awaitable<ride::GearSettings>()> apply = [&context, id, gears] {
      return context.ride.set_gears(id, gears);
    };
    const auto stored = co_await run_on_loop<ride::GearSettings>(context.manager, "Gears", 5.0, std::move(apply));
    co_return http::Response::json(ride::gears_to_json(stored));
  });
}

ride::RideControl::GearShift read_shift(const Json& body, int count) {
  const bool by_index = field(body, "index") != nullptr;
  const bool by_delta = field(body, "delta") != nullptr;
  // Equal flags mean that both or neither were sent: {"index": 2, "delta": 1} and {} are refused
  // alike.
  if (by_index == by_delta) throw ClientError(400, "index or delta is required, not both");
  ride::RideControl::GearShift shift;
  // With 12 ratios the index may be 0 to 11. A delta may point past the end of the table, but an
  // index has to name an existing gear.
  if (by_index) shift.index = static_cast<int>(*whole_number_field(body, "index", 0, count - 1));
  else shift.delta = static_cast<int>(*whole_number_field(body, "delta", -MAX_DELTA, MAX_DELTA));
  return shift;
}

net::awaitable<http::Response> shift(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  context.leases->require(id, request);
  const Json body = read_body(request);
  require_saved_trainer(context, id);
  // Checking against the current table here answers a bad index at once, without a turn on the
  // loop.
  const auto change = read_shift(body, static_cast<int>(context.ride.gears(id).ratios.size()));
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    std::function<net::awaitable<ride::GearSettings>()> apply = [&context, id, change] {
      return context.ride.shift(id, change);
    };
    const auto reached = co_await run_on_loop<ride::GearSettings>(context.manager, "Shift", SHIFT_LIMIT_S, std::move(apply));
    co_return http::Response::json(gear_answer(reached));
  });
}

net::awaitable<http::Response> stop_shifting(ApiContext& context, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  context.leases->require(id, request);
  require_saved_trainer(context, id);
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    std::function<net::awaitable<ride::GearSettings>()> apply = [&context, id] {
      return context.ride.stop_shifting(id);
    };
    const auto gears = co_await run_on_loop<ride::GearSettings>(context.manager, "Shift", SHIFT_LIMIT_S, std::move(apply));
    co_return http::Response::json(gear_answer(gears));
  });
}

}  // namespace

void register_gear_routes(http::Router& router, ApiContext& context) {
  // Answered on the server's I/O thread, so read_gears and what it calls must not come to block.
  router.add(
      "GET", "/api/trainer/<device_id>/gears",
      [&context](const http::Request& request) { return read_gears(context, request); }, http::Blocking::never);
  // A lambda that returns an awaitable picks the AwaitingHandler overload of add, so waiting for
  // the loop holds no server thread. The lambdas keep a reference to context, which must outlive
  // the router.
  router.add("PUT", "/api/trainer/<device_id>/gears",
             [&context](const http::Request& request) { return write_gears(context, request); });
  router.add("POST", "/api/trainer/<device_id>/gear",
             [&context](const http::Request& request) { return shift(context, request); });
  router.add("DELETE", "/api/trainer/<device_id>/gear",
             [&context](const http::Request& request) { return stop_shifting(context, request); });
}

}  // namespace tavrin::api

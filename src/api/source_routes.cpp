// Where the rider's power, cadence, speed and heart rate come from. The
// choices are the rider's, not a trainer's: no lease is asked for.
#include "api/app.h"
#include "api/conventions.h"
#include "api/loop_call.h"
#include "api/sources_json.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

// Applies to each run_on_loop() call separately; a PUT makes two, one to reload and one to read
// the states back.
constexpr double SOURCES_LIMIT_S = 5.0;

// The states are fetched by a coroutine handed to run_on_loop() instead of being read directly
// here; the JSON is built afterwards from the result.
net::awaitable<http::Response> sources_now(ApiContext& context) {
  std::function<net::awaitable<ride::SourceStates>()> read = [&context]() -> net::awaitable<ride::SourceStates> {
    co_return context.ride.sources().states();
  };
  const auto states = co_await run_on_loop<ride::SourceStates>(context.manager, "Sources", SOURCES_LIMIT_S, std::move(read));
  co_return http::Response::json(sources_answer(states));
}

net::awaitable<http::Response> read_sources(ApiContext& context) {
  co_return co_await guarded(nullptr, [&context]() -> net::awaitable<http::Response> { return sources_now(context); });
}

// Every member is checked before anything is stored: one bad member
// changes nothing.
ride::SourceChoices merged_choices(const storage::StoreView& saved, const Json& body) {
  const auto stored = saved.metadata.find(ride::SOURCES_KEY);
  // Starting from the stored choices means that a metric the body does not mention keeps its
  // choice, and an empty object changes none.
  auto choices = ride::choices_from_stored(stored == saved.metadata.end() ? Json() : stored->second);
  for (const auto& [name, value] : body.items()) {
    const auto metric = ride::metric_named(name);
    if (!metric) throw ClientError(400, fmt::format("{} is not a metric", name));
    if (!value.is_string()) throw ClientError(400, fmt::format("{} must be a string", name));
    const auto id = value.get<std::string>();
    // AUTOMATIC is tested first because it is not a device id and would fail the lookup.
    if (id != ride::AUTOMATIC && !saved.device(id)) throw ClientError(400, fmt::format("{}: {} is not a saved device", name, id));
    // An automatic choice is held as nullopt, which sources_answer() turns back into AUTOMATIC for
    // the client.
    choices[static_cast<std::size_t>(*metric)] = id == ride::AUTOMATIC ? std::nullopt : std::optional(id);
  }
  return choices;
}

net::awaitable<http::Response> write_sources(ApiContext& context, const http::Request& request) {
  auto& storage = context.manager.storage();
  const Json body = read_body(request);
  // Runs before guarded(), so a ClientError for a bad member leaves this coroutine without passing
  // through that wrapper, and before anything is committed.
  const auto choices = merged_choices(*storage.view(), body);
  std::vector<storage::StoreChange> change{storage::SetMetadata{ride::SOURCES_KEY, ride::choices_to_stored(choices)}};
  co_return co_await guarded("Update sources error", [&]() -> net::awaitable<http::Response> {
    // The commit is awaited before the reload, so if it throws, the running sources are not
    // touched. The answer is read last and shows the states after the reload.
    co_await storage.commit(std::move(change));
    std::function<net::awaitable<void>()> apply = [&context]() -> net::awaitable<void> {
      context.ride.sources().reload();
      co_return;
    };
    co_await run_on_loop<void>(context.manager, "Sources", SOURCES_LIMIT_S, std::move(apply));
    co_return co_await sources_now(context);
  });
}

}  // namespace

// The handlers keep a reference to `context`, which must therefore outlive the router's use of
// them.
void register_source_routes(http::Router& router, ApiContext& context) {
  router.add("GET", "/api/ride/sources", [&context](const http::Request&) { return read_sources(context); });
  router.add("PUT", "/api/ride/sources",
             [&context](const http::Request& request) { return write_sources(context, request); });
}

}  // namespace tavrin::api

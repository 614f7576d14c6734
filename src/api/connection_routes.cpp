// Connect, disconnect and forget devices, each one workflow of the manager;
// the live-stream registration.
#include "api/app.h"
#include "api/conventions.h"
#include "api/live_stream.h"
#include "api/loop_call.h"
#include "ble/manager/manager.h"

namespace tavrin::api {
namespace {

http::Response message(const char* text) { return http::Response::json({{"message", text}}); }

using Workflow = std::function<net::awaitable<void>()>;

// Runs one of the manager's request workflows on the loop, as one task with
// one time limit; a failure answers 500 with `log_text` logged, a connect that
// gave way to a later request 409 with what that request was. `operation`
// names the workflow when its limit runs out.
net::awaitable<http::Response> run_workflow(ApiContext& context, const char* log_text, const char* operation,
                                            Workflow workflow, std::function<void()> after, const char* done) {
  // The lambda borrows workflow, after and the texts by reference from this coroutine's frame,
  // which stays suspended here until guarded has finished, so the references hold for the whole
  // run.
  co_return co_await guarded(log_text, [&]() -> net::awaitable<http::Response> {
    try {
      co_await run_on_loop<void>(context.manager, operation, 60.0, std::move(workflow));
    } catch (const ble::manager::WorkflowSuperseded& e) {
      // ClientError is what guarded answers with its own status; left as it was, the exception
      // would be logged under log_text and answered as a 500.
      throw ClientError(409, e.what());
    }
    // Reached only when the workflow returned without throwing. An empty std::function tests
    // false, which is how disconnect and remove skip this step. A throw from it still ends in
    // guarded as a 500, and then no device_update goes out.
    if (after) after();
    context.emit("device_update", Json::object());
    co_return message(done);
  });
}

net::awaitable<http::Response> connect(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  const Json body = read_body(request);
  const Json* type_field = field(body, "type");
  if (!type_field || !truthy(*type_field)) co_return http::Response::error("Device type is required", 400);
  if (!type_field->is_string()) co_return http::Response::error("Device type must be a string", 400);
  // Both checks above must come first: get<std::string> throws on a value of another kind, and the
  // optional is dereferenced without a test.
  const DeviceType type = *parse_device_type(type_field->get<std::string>());  // not empty: it is truthy
  // The id and type are copied into the closure, so it does not lean on this frame once
  // run_on_loop has taken it over.
  Workflow workflow = [&manager, id, type] { return manager.connect_and_mark(id, type); };
  // Handed over as the after step, so a connect that fails or is superseded never gets to the
  // registration.
  std::function<void()> stream = [&context, id] { _register_measurement_callback(context, id); };
  co_return co_await run_workflow(context, "Connect error", "Connect", std::move(workflow), std::move(stream),
                                  "Device connected");
}

net::awaitable<http::Response> disconnect(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  Workflow workflow = [&manager, id] { return manager.disconnect_and_unmark(id); };
  co_return co_await run_workflow(context, "Disconnect error", "Disconnect", std::move(workflow), {},
                                  "Device disconnected");
}

net::awaitable<http::Response> remove(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  Workflow workflow = [&manager, id] { return manager.forget_device(id); };
  co_return co_await run_workflow(context, "Remove device error", "Remove", std::move(workflow), {}, "Device removed");
}

}  // namespace

// Each handler keeps a reference to context, so the context must outlive the router's use of them.
void register_connection_routes(http::Router& router, ApiContext& context) {
  router.add("POST", "/api/devices/<device_id>/connect",
             [&context](const http::Request& request) { return connect(context, request); });
  router.add("POST", "/api/devices/<device_id>/stream", [&context](const http::Request& request) {
    const std::string id = request.params.at("device_id");
    if (!context.manager.has_client(id) && !context.manager.has_controller(id))
      return http::Response::error("Device is not connected", 409);
    // The work returns a plain Response, so this is the guarded overload that does not await; the
    // registration is called directly in the handler, without run_on_loop, and the route emits no
    // device_update.
    return guarded("Stream registration error", [&] {
      _register_measurement_callback(context, id);
      return message("Device stream registered");
    });
  });
  router.add("POST", "/api/devices/<device_id>/disconnect",
             [&context](const http::Request& request) { return disconnect(context, request); });
  router.add("DELETE", "/api/devices/<device_id>",
             [&context](const http::Request& request) { return remove(context, request); });
}

}  // namespace tavrin::api

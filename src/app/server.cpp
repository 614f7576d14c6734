/*
 * Starts the backend process and serves until it ends. server_main sets up logging, parses the
 * options, then either runs the smoke test or builds the one Backend and passes control to
 * run_server. Backend ties the device manager, ride control, router and sockets together through a
 * shared ApiContext. run_server reaches it through g_backend, so that pointer must be set first.
 * Failures at start are reported on standard error and end in exit status 1.
 */
#include "app/server.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "api/app.h"
#include "api/conventions.h"
#include "api/http/server.h"
#include "api/shutdown.h"
#include "api/sim_routes.h"
#include "api/socketio/server.h"
#include "app/command_line.h"
#include "app/smoke_test.h"
#include "app/stop_signals.h"
#include "ble/manager/manager.h"
#include "ble/manager/radio_choice.h"
#include "ride/ride_control.h"
#include "ble/stack/sim/radio.h"
#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/util/process.h"
#include "storage/devices.h"

namespace tavrin::app {
namespace {

// Fetched at the first call, not during static initialisation, so that server_main can configure
// logging beforehand.
std::shared_ptr<spdlog::logger> server_log() {
  static const auto log = logging::channel("server");
  return log;
}

// The process-wide objects of a serving backend. They live until the
// process ends; nothing tears them down.
struct Backend {
  // Must stay declared ahead of ble_manager: members are built in declaration order, and the
  // factory given to the manager writes to this one.
  std::shared_ptr<ble::stack::sim::Radio> sim_radio;  // set when running on the simulated radio
  ble::manager::BLEDeviceManager ble_manager;
  // Built from ble_manager, and context below from both, so this order has to hold too. The
  // lambdas capture `this`, which ties them to the object's address: a Backend must not be copied
  // or moved.
  ride::RideControl ride;
  api::http::Router router;
  api::socketio::Server sockets;
  api::ApiContext context;

  Backend()
      : ble_manager(std::make_shared<storage::DeviceStorage>(),
                    [this](net::any_io_executor loop) {
                      auto central = ble::manager::make_central(loop);
                      // The cast gives null for any other kind of central, so sim_radio doubles as
                      // the flag that decides on the simulator's routes below.
                      sim_radio = std::dynamic_pointer_cast<ble::stack::sim::Radio>(central);
                      return central;
                    }),
        ride(ble_manager),
        context{ble_manager, [this](const std::string& event, const Json& payload) { sockets.emit(event, payload); },
                ride, [this] { return sockets.client_count(); }, program_version()} {
    // A client that joins late sees every tile at once, not after the next
    // change: its first event is the state of things.
    sockets.on_connect([this](const std::string& socket_id) {
      api::app_log()->info("Client connected");
      // Sent to the new socket alone; clients already connected are not sent the snapshot again.
      sockets.emit_to(socket_id, "snapshot", api::snapshot(context));
    });
    sockets.on_disconnect([](const std::string&, const std::string&) { api::app_log()->info("Client disconnected"); });
    api::register_routes(router, context);
    api::setup_control_events(context);
    if (sim_radio) api::register_sim_routes(router, ble_manager, sim_radio);
  }
};

// Null until server_main has built the Backend; run_server dereferences it without a check.
Backend* g_backend = nullptr;

}  // namespace

int run_server(const std::string& host, unsigned short port) {
  auto& backend = *g_backend;
  wait_for_stop_signals([&manager = backend.ble_manager] { api::stop_and_exit(manager, 0); });
  // Set up before the reconnect thread starts, so that a device which comes back quickly finds the
  // callbacks in place.
  api::setup_measurement_callbacks(backend.context);
  // Reconnecting runs on its own thread so that listening does not wait for it. It can be detached
  // because the Backend it refers to is never destroyed.
  std::thread reconnect([&backend] {
    name_this_thread("ble-reconnect-startup");
    backend.ble_manager._reconnect_saved_devices_background();
  });
  reconnect.detach();

  api::http::Server server(backend.router, &backend.sockets);
  try {
    server.listen(host, port);
  } catch (const std::exception& e) {
    std::cerr << "Cannot serve on " << host << ":" << port << ": " << e.what() << std::endl;
    server_log()->critical("Cannot serve on {}:{}: {}", host, port, e.what());
    return 1;
  }
  server.run();
  return 0;
}

int server_main(const std::vector<std::string>& args) {
  try {
    logging::configure_logging("ble-backend", "ERROR");
  } catch (const std::exception& e) {
    // Only standard error is used here, as there is no configured log to write to yet.
    std::cerr << "Cannot configure logging: " << e.what() << std::endl;
    return 1;
  }

  CLI::App cli{"Tavrin BLE backend server", "tavrin-ble-backend"};
  int port = 57321;
  std::string host = "127.0.0.1";
  bool test = false;
  std::optional<std::string> address;
  // The range check is what lets the port be narrowed to unsigned short at the end: 70000 would
  // otherwise wrap to 4464.
  cli.add_option("--port", port, "Port to listen on")->check(CLI::Range(0, 65535));
  cli.add_option("--host", host, "Address to listen on");
  cli.add_flag("--test", test, "Run the BLE smoke test and exit");
  cli.add_option("--address", address, "Device address for the smoke test");
  // A status means the command line has already been answered (help, version or a usage error), so
  // the process ends before a Backend exists.
  if (const auto status = parse_command_line(cli, args, [&cli] { return cli.help(); })) return *status;

  // Tests run the loop's waits (scan windows, back-off pauses, emit
  // intervals) faster; riders never set this.
  if (const char* scale = std::getenv("TAVRIN_TIME_SCALE")) {
    // strtod gives 0 for text that is no number, so "abc", "0" and negative values all leave the
    // time scale alone.
    const double value = std::strtod(scale, nullptr);
    if (value > 0) runtime::set_time_scale(value);
  }

  // The smoke test ends the run here, before stop signals are blocked or a Backend is built.
  if (test) return ble_manager_run_test(address) ? 0 : 1;

  const std::string startup = "STARTUP pid=" + std::to_string(process_id()) + " host=" + host + " port=" + std::to_string(port);
  try {
    logging::append_btle_startup_log(startup);
  } catch (const std::exception& e) {
    std::cerr << "Cannot write the trace log: " << e.what() << std::endl;
    return 1;
  }
  server_log()->error("{}", startup);
  server_log()->info("Starting Tavrin backend on {}:{}", host, port);

  // On POSIX a new thread inherits its creator's signal mask, so blocking has to come before the
  // Backend and the reconnect thread are created.
  block_stop_signals();
  try {
    // If the constructor throws, g_backend stays null, and the return below keeps run_server from
    // being reached.
    g_backend = new Backend();
  } catch (const std::exception& e) {
    std::cerr << "Cannot start the backend: " << e.what() << std::endl;
    server_log()->critical("Cannot start the backend: {}", e.what());
    return 1;
  }
  return run_server(host, static_cast<unsigned short>(port));
}

}  // namespace tavrin::app

// A small server for the Socket.IO interop tests: the HTTP server with a
// Socket.IO server and a few routes, on 127.0.0.1.
//
//   sio_test_server [--port N] [--ping-interval MS] [--ping-timeout MS]
//                   [--connect-timeout MS]
//
// Prints "listening <port>" once it accepts connections. Routes:
//   GET  /health  {"status": "ok"}
//   GET  /stats   {"sessions": engine sessions, "clients": joined clients}
//   POST /emit    {"event": name, "count": n, "data": object}: emits n events
//                 from a thread of its own (as the BLE loop does), each with
//                 `data` plus "seq": 0..n-1, then answers {"emitted": n}.
//                 With "intervalMs": that long between events, and each one
//                 carries "emittedAt": CLOCK_MONOTONIC in ms (the clock of
//                 Node's process.hrtime) just before its emit.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/http/router.h"
#include "api/http/server.h"
#include "api/socketio/server.h"

using namespace tavrin;

int main(int argc, char** argv) {
  unsigned short port = 0;
  api::socketio::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "--port") port = static_cast<unsigned short>(value);
    else if (name == "--ping-interval") options.ping_interval = std::chrono::milliseconds(value);
    else if (name == "--ping-timeout") options.ping_timeout = std::chrono::milliseconds(value);
    else if (name == "--connect-timeout") options.connect_timeout = std::chrono::milliseconds(value);
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }

  api::socketio::Server sockets(options);
  api::http::Router router;
  router.add("GET", "/health", [](const api::http::Request&) { return api::http::Response::json({{"status", "ok"}}); });
  router.add("GET", "/stats", [&](const api::http::Request&) {
    return api::http::Response::json({{"sessions", sockets.session_count()}, {"clients", sockets.client_count()}});
  });
  router.add("POST", "/emit", [&](const api::http::Request& request) {
    const auto body = Json::parse(request.body);
    const std::string event = body.at("event");
    const int count = body.value("count", 1);
    Json data = body.value("data", Json::object());
    const auto interval = body.contains("intervalMs") ? std::optional(std::chrono::duration<double, std::milli>(
                                                            body["intervalMs"].get<double>()))
                                                      : std::nullopt;
    std::thread emitter([&] {
      for (int seq = 0; seq < count; ++seq) {
        data["seq"] = seq;
        if (interval) {
          if (seq > 0) std::this_thread::sleep_for(*interval);
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          data["emittedAt"] = std::chrono::duration<double, std::milli>(now).count();
        }
        sockets.emit(event, data);
      }
    });
    emitter.join();
    return api::http::Response::json({{"emitted", count}});
  });

  api::http::Server server(router, &sockets);
  server.listen("127.0.0.1", port);
  std::cout << "listening " << server.port() << std::endl;
  server.run();
  return 0;
}

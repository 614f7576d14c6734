#pragma once
#include <string>
#include <vector>

namespace tavrin::app {

// The server entry: configures logging, parses the server options
// (--port, --host, --test, --address) and either runs the BLE smoke test or
// starts the backend and serves until the process ends. `args` excludes the
// program name. Returns the process's exit status.
int server_main(const std::vector<std::string>& args);

// Serves the HTTP API and Socket.IO on host:port; blocks. Returns the exit
// status when serving ends (1 when the address cannot be bound).
int run_server(const std::string& host = "127.0.0.1", unsigned short port = 57321);

}  // namespace tavrin::app

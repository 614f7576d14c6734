// The whole backend (device manager on the simulated radio, live stream,
// Socket.IO server) as a server of its own, for the side-by-side part of
// bench/run: a client program in another process measures it exactly as it
// measures the reference server.
//
//   stream_server STAMPS_FILE
//
// Prints "listening <port>" once its four devices stream at 20 Hz; when its
// standard input closes it writes when each device made each value, as
// {"<address>": [[CLOCK_MONOTONIC ns, wall clock ms], ...]}, to STAMPS_FILE
// and ends.
// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, the clock that
// Node's process.hrtime reads too.
#include <fstream>
#include <iostream>
#include <string>

#include "backend_rig.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: stream_server STAMPS_FILE\n";
    return 2;
  }
  tavrin::bench::Backend backend;
  backend.connect(tavrin::bench::DEVICES);
  std::cout << "listening " << backend.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  tavrin::Json stamps = tavrin::Json::object();
  for (const auto& [address, values] : backend.sent.all()) {
    auto& list = stamps[address] = tavrin::Json::array();
    for (const auto& [at, wall_ms] : values)
      list.push_back({std::chrono::nanoseconds(at.time_since_epoch()).count(), wall_ms});
  }
  std::ofstream(argv[1]) << stamps.dump();
  return 0;
}

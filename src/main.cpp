#include <filesystem>
#include <string>
#include <vector>

#include "control/ble_server.h"
#include "control/process_control.h"

// One program, two entries: run as tavrin-ble-backend (a link installed
// beside the executable) it takes the server's options directly; under any
// other name it is the control tool.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto name = std::filesystem::path(argc > 0 ? argv[0] : "").stem();
  if (name == tavrin::control::process_control::PACKAGE_ENTRY_NAME) return tavrin::control::ble_server::package_main(args);
  return tavrin::control::ble_server::control_main(args);
}

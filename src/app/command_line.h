#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tavrin::app {

// The version this program was built as.
const char* program_version();

// Parses `args` (without the program name) into `cli`, which gets the
// --version flag here beside CLI11's --help. Returns nothing when the
// program is to go on; otherwise the exit status, having answered:
// --help with `help_text()` and --version with the program's version and
// the API's on standard output (0), a usage error with one line on standard error (2).
std::optional<int> parse_command_line(CLI::App& cli, const std::vector<std::string>& args,
                                      const std::function<std::string()>& help_text);

}  // namespace tavrin::app

#include "app/command_line.h"

#include <algorithm>
#include <iostream>

#include "api/api_version.h"

namespace tavrin::app {

const char* program_version() { return TAVRIN_VERSION; }

std::optional<int> parse_command_line(CLI::App& cli, const std::vector<std::string>& args,
                                      const std::function<std::string()>& help_text) {
  cli.set_version_flag("--version", program_version());
  try {
    // CLI11 takes a vector with the last argument first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    cli.parse(reversed);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << help_text() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion&) {
    // The program's version first, as every --version has it; the API's on
    // a line of its own, for a front end that checks what it talks to.
    std::cout << cli.get_name() << ' ' << program_version() << "\napi_version " << api::API_VERSION << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << cli.get_name() << ": " << message << " (see --help)" << std::endl;
    return 2;
  }
}

}  // namespace tavrin::app

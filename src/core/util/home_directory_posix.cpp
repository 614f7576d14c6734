/*
 * Takes the home directory from a non-empty HOME, otherwise from the password entry of the real
 * user id, whose strings live in the local buffer until the returned path copies them.
 */
#include "core/util/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavrin {

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  throw std::runtime_error("Cannot find the home directory");
}

}  // namespace tavrin

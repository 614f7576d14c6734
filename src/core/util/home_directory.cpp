/*
 * Looks up the home directory in the environment first, then in the password database on systems
 * other than Windows, and throws when nothing is found.
 */
#include "core/util/home_directory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavrin {

std::filesystem::path home_directory() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path) return std::filesystem::path(std::string(drive) + path);
#else
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // getpwuid_r puts the strings that entry points to in this buffer, so it must live until pw_dir
  // is copied into the returned path.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
#endif
  throw std::runtime_error("Cannot find the home directory");
}

}  // namespace tavrin

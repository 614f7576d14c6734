/*
 * Takes the home directory from a non-empty USERPROFILE, otherwise joins HOMEDRIVE and HOMEPATH as
 * plain text, so "C:" and "\Users\x" give "C:\Users\x".
 */
#include "core/util/home_directory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavrin {

std::filesystem::path home_directory() {
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path) return std::filesystem::path(std::string(drive) + path);
  throw std::runtime_error("Cannot find the home directory");
}

}  // namespace tavrin

#pragma once
#include <filesystem>

namespace tavrin {

// The user's home directory: %USERPROFILE% (or %HOMEDRIVE%%HOMEPATH%) on
// Windows; $HOME, else the password database's entry, elsewhere. Throws
// std::runtime_error when none can be found.
std::filesystem::path home_directory();

}  // namespace tavrin

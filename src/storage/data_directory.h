#pragma once
#include <filesystem>
#include <string_view>

namespace tavrin::storage {

// Names another data directory than the system's, for every run of the
// program that sees it (a test's own store, a portable install).
inline constexpr const char* DATA_DIR_VARIABLE = "TAVRIN_DATA_DIR";

// The directory that holds devices.db: TAVRIN_DATA_DIR when it is set and
// not empty, else the system's (system_data_directory). Throws
// std::runtime_error naming the variable when its value is not an absolute
// path, names something that is not a directory, or cannot be created; a
// configured directory is created, with its parents, before this returns.
std::filesystem::path data_directory();

// The same for a value read elsewhere: empty stands for unset.
std::filesystem::path data_directory(std::string_view configured);

// The system's per-user data directory: $APPDATA\Tavrin (or
// ~\AppData\Roaming\Tavrin) on Windows, ~/.local/share/Tavrin elsewhere.
// Throws when no home directory can be found.
std::filesystem::path system_data_directory();

}  // namespace tavrin::storage

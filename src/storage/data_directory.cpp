/*
 * Settles where devices.db lives, from the environment or the system's default. The variable is
 * read again on each call and passed to the overload that checks it and creates the directory; the
 * system's directory is returned without being created here.
 */
#include "storage/data_directory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "storage/devices.h"

namespace tavrin::storage {
namespace {

std::runtime_error unusable_data_directory(const std::filesystem::path& value, const std::string& why) {
  return std::runtime_error(std::string(DATA_DIR_VARIABLE) + "=" + value.string() + " " + why);
}

}  // namespace

std::filesystem::path data_directory(std::string_view configured) {
  if (configured.empty()) return system_data_directory();
  const std::filesystem::path directory(configured);
  // A relative directory would follow the working directory, which differs
  // between a server started by hand and one that the control tool starts.
  if (!directory.is_absolute()) throw unusable_data_directory(directory, "is not an absolute path");
  // Only supplies the message: the status read afterwards decides, so a directory that already
  // exists passes.
  std::error_code created;
  std::filesystem::create_directories(directory, created);
  std::error_code ignored;
  const auto found = std::filesystem::status(directory, ignored).type();
  if (found == std::filesystem::file_type::directory) return directory;
  // A value naming a regular file ends here; one below a regular file is not_found and reported as
  // not created.
  if (found != std::filesystem::file_type::not_found && found != std::filesystem::file_type::none)
    throw unusable_data_directory(directory, "is not a directory");
  throw unusable_data_directory(directory, "cannot be created: " + created.message());
}

std::filesystem::path data_directory() {
  const char* configured = std::getenv(DATA_DIR_VARIABLE);
  // getenv answers null when unset, which a string_view cannot be built from.
  return data_directory(configured ? configured : "");
}

std::filesystem::path default_database_path() { return data_directory() / "devices.db"; }

}  // namespace tavrin::storage

/*
 * Builds the default store path under the home directory, creating no folder.
 */
#include "storage/devices.h"

#include "core/util/home_directory.h"

namespace tavrin {

std::filesystem::path default_database_path() {
  return home_directory() / ".local" / "share" / "Tavrin" / "devices.db";
}

}  // namespace tavrin

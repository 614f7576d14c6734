/*
 * Takes the default store path from APPDATA; when that is unset or empty, uses AppData/Roaming
 * under home_directory() instead.
 */
#include "storage/devices.h"

#include <cstdlib>

#include "core/util/home_directory.h"

namespace tavrin {

std::filesystem::path default_database_path() {
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return std::filesystem::path(appdata) / "Tavrin" / "devices.db";
  return home_directory() / "AppData" / "Roaming" / "Tavrin" / "devices.db";
}

}  // namespace tavrin

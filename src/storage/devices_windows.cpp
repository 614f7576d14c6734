/*
 * Supplies the Windows process id and the per-user database path.
 */
#include "storage/devices.h"
#include "storage/devices_system.h"

#include <process.h>

#include <cstdlib>

#include "core/util/home_directory.h"

namespace tavrin {

long process_id() { return _getpid(); }

std::filesystem::path default_database_path() {
  // An empty APPDATA counts as unset; it would yield a path relative to the working directory.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return std::filesystem::path(appdata) / "Tavrin" / "devices.db";
  return home_directory() / "AppData" / "Roaming" / "Tavrin" / "devices.db";
}

}  // namespace tavrin

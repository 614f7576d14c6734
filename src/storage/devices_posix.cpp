/*
 * Supplies the POSIX process id and a database path under the home directory, without consulting
 * XDG_DATA_HOME here.
 */
#include "storage/devices.h"
#include "storage/devices_system.h"

#include <unistd.h>

#include "core/util/home_directory.h"

namespace tavrin {

long process_id() { return static_cast<long>(::getpid()); }

std::filesystem::path default_database_path() {
  return home_directory() / ".local" / "share" / "Tavrin" / "devices.db";
}

}  // namespace tavrin

/*
 * Takes the roaming folder from APPDATA, else from the home directory.
 */
#include "storage/data_directory.h"

#include <cstdlib>

#include "core/util/home_directory.h"

namespace tavrin::storage {

std::filesystem::path system_data_directory() {
  // An empty value would give the relative path "Tavrin".
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return std::filesystem::path(appdata) / "Tavrin";
  return home_directory() / "AppData" / "Roaming" / "Tavrin";
}

}  // namespace tavrin::storage

/*
 * Builds the per-user path from the home directory alone, creating nothing.
 */
#include "storage/data_directory.h"

#include "core/util/home_directory.h"

namespace tavrin::storage {

std::filesystem::path system_data_directory() { return home_directory() / ".local" / "share" / "Tavrin"; }

}  // namespace tavrin::storage

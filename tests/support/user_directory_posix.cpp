/*
 * Points HOME at the test's root and derives the data directory beneath it.
 */
#include "support/user_directory.h"

namespace tavrin::testing {

FreshUserDirectory::FreshUserDirectory(const std::filesystem::path& root)
    : system_("HOME", root.string().c_str()), data_(root / ".local" / "share" / "Tavrin") {}

}  // namespace tavrin::testing

#include "support/user_directory.h"

namespace tavrin::testing {

// Under Wine as on Windows, the program reads APPDATA from its own
// environment, which the test sets here.
FreshUserDirectory::FreshUserDirectory(const std::filesystem::path& root)
    : system_("APPDATA", (root / "AppData" / "Roaming").string().c_str()),
      data_(root / "AppData" / "Roaming" / "Tavrin") {}

}  // namespace tavrin::testing

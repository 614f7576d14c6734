#pragma once
#include <filesystem>

#include "support/scoped_env.h"

namespace tavrin::testing {

// A fresh user for the length of a test: the system's per-user locations
// point under `root` (HOME on Linux, APPDATA on Windows) and no data
// directory is configured. user_directory_posix.cpp, user_directory_windows.cpp.
class FreshUserDirectory {
 public:
  explicit FreshUserDirectory(const std::filesystem::path& root);

  // Where the system keeps the program's data for this user.
  const std::filesystem::path& data_directory() const { return data_; }

 private:
  ScopedEnv system_;
  ScopedEnv configured_{"TAVRIN_DATA_DIR", nullptr};
  std::filesystem::path data_;
};

}  // namespace tavrin::testing

#pragma once
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tavrin::testing {

// A fresh directory of its own, removed with everything in it when the test
// ends. It lies in memory where the system offers that (unless TMPDIR says
// otherwise): every SQLite commit syncs its file, which costs tens of
// milliseconds on a disk and nothing there.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (base() / "tavrin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  static std::filesystem::path base() {
    const char* chosen = std::getenv("TMPDIR");
    std::error_code ignored;
    if ((!chosen || !*chosen) && std::filesystem::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK) == 0)
      return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path path_;
};

}  // namespace tavrin::testing

#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrin::testing {

// A fresh directory of its own, removed with everything in it when the test
// ends. It lies in memory where the system offers that (unless TMPDIR says
// otherwise): every SQLite commit syncs its file, which costs tens of
// milliseconds on a disk and nothing there.
class TempDir {
 public:
  // A name no other test holds: create_directory makes it only when it is
  // new.
  TempDir() {
    const auto where = base();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto path = where / ("tavrin-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(path, ec)) {
        path_ = std::move(path);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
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
    if ((!chosen || !*chosen) && writable_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  static bool writable_directory(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto status = std::filesystem::status(path, ignored);
    using std::filesystem::perms;
    return std::filesystem::is_directory(status) && (status.permissions() & perms::others_write) != perms::none;
  }

  std::filesystem::path path_;
};

}  // namespace tavrin::testing

/*
 * Checks where the program keeps its data: in the directory named by the environment variable, or
 * in the system's location when that is unset or empty. A configured path is created if missing,
 * or refused with an error that names the variable, the value and the reason. Each test points the
 * user's own directory into a temporary one, so a fallback to the system's location would show
 * there.
 */
#include "storage/data_directory.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/user_directory.h"

using namespace tavrin;
using tavrin::testing::FreshUserDirectory;
using tavrin::testing::read_file;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

struct ConfiguredCase {
  const char* name;
  const char* existing_directory;  // made under the temporary directory first, or nullptr
  const char* existing_file;       // likewise
  const char* value;               // under the temporary directory, unless relative
  bool relative;
  const char* refusal;  // what the error says after the value, or nullptr: taken
};

class ConfiguredDataDirectory : public ::testing::TestWithParam<ConfiguredCase> {};

TEST_P(ConfiguredDataDirectory, IsTakenAsItIsOrRefusedNamingTheVariable) {
  const auto& c = GetParam();
  const TempDir dir;
  // Declared before the call under test, so that the system's location, too, lies inside the
  // temporary directory.
  const FreshUserDirectory user(dir / "user");
  if (c.existing_directory) std::filesystem::create_directories(dir / c.existing_directory);
  // The content lets the end of the test tell whether a refusal left the file alone.
  if (c.existing_file) std::ofstream(dir / c.existing_file) << "kept";
  // absolute: on Windows a temporary directory may be named without its
  // drive, which the setting refuses.
  const std::filesystem::path value = c.relative ? std::filesystem::path(c.value) : std::filesystem::absolute(dir / c.value);
  // Stays set until the test ends, so that both calls of data_directory() in the accepting branch
  // see it.
  const ScopedEnv configured(storage::DATA_DIR_VARIABLE, value.string().c_str());

  if (c.refusal) {
    EXPECT_THAT([] { storage::data_directory(); },
                ThrowsMessage<std::runtime_error>(HasSubstr("TAVRIN_DATA_DIR=" + value.string() + " " + c.refusal)));
    // Matters for the relative case: the refused name must not have been created under the working
    // directory.
    EXPECT_FALSE(std::filesystem::is_directory(std::filesystem::current_path() / c.value));
  } else {
    EXPECT_EQ(storage::data_directory(), value);
    EXPECT_TRUE(std::filesystem::is_directory(value));
  }
  // Never a silent fallback to the system's location.
  EXPECT_FALSE(std::filesystem::exists(user.data_directory()));
  if (c.existing_file) {
    EXPECT_EQ(read_file(dir / c.existing_file), "kept");
  }
}

// The last refusal ends in a colon because the system's own reason follows, and its wording
// differs between platforms.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfiguredDataDirectory,
    ::testing::Values(
        ConfiguredCase{"AMissingDirectoryIsCreatedWithItsParents", nullptr, nullptr, "portable/data/Tavrin", false,
                       nullptr},
        ConfiguredCase{"AnExistingDirectoryIsTaken", "data", nullptr, "data", false, nullptr},
        ConfiguredCase{"ARelativePathIsRefused", nullptr, nullptr, "tavrin-relative-data", true,
                       "is not an absolute path"},
        ConfiguredCase{"AFileIsRefused", nullptr, "devices.db", "devices.db", false, "is not a directory"},
        ConfiguredCase{"ADirectoryUnderAFileCannotBeCreated", nullptr, "file", "file/data", false,
                       "cannot be created: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataDirectory, UnsetOrEmptyIsTheSystemsLocationAndCreatesNothing) {
  const TempDir dir;
  const FreshUserDirectory user(dir / "user");
  EXPECT_EQ(storage::data_directory(), user.data_directory());
  // Set but empty has to behave like unset, not like a relative path, which is refused. The call
  // with "" below checks the same for a value passed in directly.
  const ScopedEnv empty(storage::DATA_DIR_VARIABLE, "");
  EXPECT_EQ(storage::data_directory(), user.data_directory());
  EXPECT_EQ(storage::data_directory(""), user.data_directory());
  // Asking for the location is a pure lookup here; unlike a configured directory, it is not
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir / "user"));
}

}  // namespace

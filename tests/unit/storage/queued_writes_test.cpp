// Writes through the queue: shown at once, written behind, retried while the
// file refuses them, refused when asked to be, and never lost to a file that
// was deleted under the store.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "storage/devices.h"
#include "storage/sqlite.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace tavrin;
using tavrin::testing::eventually;
using tavrin::testing::TempDir;
using namespace std::chrono_literals;

namespace {

Json content(const storage::StoreView& view) {
  Json metadata = Json::object();
  for (const auto& [key, value] : view.metadata) metadata[key] = value;
  return {{"devices", view.devices}, {"metadata", metadata}, {"preferences", view.preferences}};
}

class QueuedWrites : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "devices.db";
  storage::DeviceStorage store{file, 50ms};

  void SetUp() override {
    store.save_device({.id = "AA", .name = "KICKR", .type = "trainer", .settings = Json{{"auto_connect", true}},
                       .last_connected = 100});
    store.save_device({.id = "AA", .name = "KICKR", .type = "power", .last_connected = 50});
    store.save_device({.id = "BB", .name = "Strap", .type = "hrm", .last_connected = 200});
    store.set_metadata("last_trainer_id", "AA");
  }

  // What the file holds, read by a store of its own.
  Json filed() const {
    const storage::DeviceStorage reader(file);
    return content(*reader.view());
  }
};

struct ChangeCase {
  const char* name;
  std::vector<storage::StoreChange> changes;
};

class EveryChange : public QueuedWrites, public ::testing::WithParamInterface<ChangeCase> {};

// The view shows a queued change as the file takes it: once it has landed,
// the view read back from the file is the one shown before.
TEST_P(EveryChange, TheViewShowsWhatTheFileThenHolds) {
  store.submit(GetParam().changes);
  const Json shown = content(*store.view());
  ASSERT_TRUE(store.flush(5s));
  EXPECT_EQ(filed(), shown);
  EXPECT_EQ(content(*store.view()), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Store, EveryChange,
    ::testing::Values(
        ChangeCase{"a_new_row", {storage::SaveDevice{{.id = "CC", .name = "Cadence", .type = "csc"}, 300}}},
        ChangeCase{"a_row_saved_again_keeps_its_settings_and_time",
                   {storage::SaveDevice{{.id = "AA", .name = "KICKR V6", .type = "trainer"}, 300}}},
        ChangeCase{"settings_merged_into_one_row",
                   {storage::MergeSettings{"AA", Json{{"auto_connect", false}, {"x", 1}}, std::string("trainer")}}},
        ChangeCase{"settings_merged_into_every_row_of_the_id", {storage::MergeSettings{"AA", Json{{"y", 2}}, std::nullopt}}},
        ChangeCase{"settings_that_are_no_object_change_nothing", {storage::MergeSettings{"AA", Json::array(), std::nullopt}}},
        ChangeCase{"the_oldest_row_made_the_newest", {storage::TouchConnected{"AA", std::string("power"), 400}}},
        ChangeCase{"metadata", {storage::SetMetadata{"last_trainer_id", nullptr}, storage::SetMetadata{"show_fake_devices", true}}},
        ChangeCase{"one_row_removed", {storage::RemoveDevice{"AA", std::string("power")}}},
        ChangeCase{"every_row_of_the_id_removed", {storage::RemoveDevice{"AA", std::nullopt}}},
        ChangeCase{"a_let_go", let_go_changes(storage::StoreView{{}, {}, {.last_trainer_id = "AA"}}, "AA", "trainer")}),
    [](const auto& info) { return std::string(info.param.name); });

class LockedFile : public QueuedWrites {
 protected:
  storage::sqlite::Connection holder{file, 0ms};
  void lock() { holder.execute("BEGIN EXCLUSIVE"); }
  void unlock() { holder.execute("ROLLBACK"); }
};

// A write the file refuses is shown, counted and tried again until it lands;
// the writes after it wait their turn.
TEST_F(LockedFile, AWriteThatIsRefusedIsShownAndRetriedUntilItLands) {
  lock();
  store.submit({storage::MergeSettings{"AA", Json{{"auto_connect", false}}, std::string("trainer")}});
  store.submit({storage::RemoveDevice{"BB", std::nullopt}});
  EXPECT_EQ(store.view()->device("AA", "trainer")->settings, Json({{"auto_connect", false}}));
  EXPECT_FALSE(store.view()->device("BB"));
  ASSERT_TRUE(eventually([&] { return store.backlog().error.has_value(); }));
  EXPECT_EQ(store.backlog().pending_writes, 2u);
  EXPECT_EQ(*store.backlog().error, "database is locked");
  EXPECT_FALSE(store.flush(300ms));
  unlock();

  ASSERT_TRUE(store.flush(10s));
  EXPECT_EQ(store.backlog().pending_writes, 0u);
  EXPECT_FALSE(store.backlog().error);
  EXPECT_EQ(store.get_device("AA", "trainer")->settings, Json({{"auto_connect", false}}));
  EXPECT_FALSE(store.get_device("BB"));
}

// A write that is to land or be refused is refused as soon as the file
// refuses the first write that must land before it, and leaves no trace.
TEST_F(LockedFile, ACommitIsRefusedWhileTheFileRefusesAndLeavesNothingBehind) {
  runtime::Loop loop("test-loop");
  const auto commit = [&](std::vector<storage::StoreChange> changes) {
    loop.run<void>([&]() -> net::awaitable<void> { co_await store.commit(changes); }, 30.0);
  };
  const Json before = content(*store.view());
  lock();
  store.submit({storage::SetMetadata{"show_fake_devices", true}});
  EXPECT_THROW(commit({storage::SetMetadata{"last_hrm_id", "BB"}}), storage::sqlite::Error);
  EXPECT_EQ(store.view()->preferences.last_hrm_id, nullptr);
  EXPECT_EQ(store.backlog().pending_writes, 1u);
  unlock();

  commit({storage::SetMetadata{"last_hrm_id", "BB"}});
  EXPECT_EQ(store.get_connection_preferences().last_hrm_id, "BB");
  EXPECT_TRUE(store.get_connection_preferences().show_fake_devices);
  EXPECT_NE(content(*store.view()), before);
}

// A file deleted under the store (or emptied) is written anew from what the
// store last read, with the queued change on top.
TEST_F(QueuedWrites, AFileDeletedUnderTheStoreIsWrittenAnewWithNothingLost) {
  const Json before = content(*store.view());
  std::filesystem::remove(file);
  store.submit({storage::SetMetadata{"show_fake_devices", true}});
  ASSERT_TRUE(store.flush(10s));
  ASSERT_TRUE(std::filesystem::exists(file));
  Json expected = before;
  expected["metadata"]["show_fake_devices"] = true;
  expected["preferences"]["show_fake_devices"] = true;
  EXPECT_EQ(filed(), expected);
}

}  // namespace

#ifdef TAVRIN_LOOP_CHECKS
namespace {

// The loop never waits on the file: the store's own operations refuse to run
// there, while what the loop may call (the view, the queue) goes through.
TEST(StoreThreadChecks, TheFileIsNotTouchedFromTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TempDir dir;
  EXPECT_DEATH(
      {
        const storage::DeviceStorage store(dir / "devices.db");
        runtime::Loop loop("test-loop");
        loop.post([&store] { store.get_devices(); });
        std::this_thread::sleep_for(10s);
      },
      "must not be called on the loop thread");
  const storage::DeviceStorage store(dir / "devices.db");
  runtime::Loop loop("test-loop");
  loop.run<void>([&]() -> net::awaitable<void> {
    store.submit({storage::SetMetadata{"show_fake_devices", true}});
    EXPECT_TRUE(store.view()->preferences.show_fake_devices);
    co_return;
  }, 5.0);
}

}  // namespace
#endif

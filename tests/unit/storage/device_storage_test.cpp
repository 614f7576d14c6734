/*
 * Exercises the device store on real SQLite files: rows keyed by id and type, JSON settings merged
 * key by key, and metadata that holds the preferences. What is written is read back through the
 * store's readers, through its in-memory view, and as raw text through a separate connection. A
 * failed read gives an empty result or the caller's default and a log line; a failed write logs
 * and throws, so many tests check the log too. The later groups damage or lock the file, write to
 * it from several threads, or give the store an older table to migrate.
 */
#include "storage/devices.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging_setup.h"
#include "core/runtime/loop.h"
#include "storage/sqlite.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/user_directory.h"

using namespace tavrin;
using tavrin::testing::FreshUserDirectory;
using tavrin::testing::read_file;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// The store's log lines are part of its behaviour, so the whole program logs
// into a file that the tests read.
class LogToFile : public ::testing::Environment {
 public:
  // The variables are needed only while configure_logging reads them, so they are scoped to this
  // function and do not reach the tests.
  void SetUp() override {
    const ScopedEnv file("TAVRIN_LOG_FILE", path().string().c_str());
    const ScopedEnv level("TAVRIN_LOG_LEVEL", "INFO");
    const ScopedEnv console("TAVRIN_LOG_STDOUT", nullptr);
    logging::configure_logging("ble-backend");
  }

  static std::filesystem::path path() {
    // Made on the first call and shared from then on, so the logger and the tests name the same
    // file. It lasts until the program exits.
    static const TempDir dir;
    return dir / "backend.log";
  }
};
// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const log_to_file = ::testing::AddGlobalTestEnvironment(new LogToFile);

// What the store logged since the mark was taken.
class LogMark {
 public:
  // Remembers how long the log is now; since() returns what was added after that. Taking a mark
  // changes nothing in the log, so a test can take several.
  LogMark() : offset_(written().size()) {}
  std::string since() const { return written().substr(offset_); }

 private:
  // Records reach the file from the log's own thread.
  static std::string written() {
    // Without the flush, a line logged just before could still be waiting in the queue, and a test
    // would miss it.
    logging::flush();
    return read_file(LogToFile::path());
  }

  std::size_t offset_;
};

// The store's clock. (std::time reads the kernel's coarse clock, which can
// still show the last second when the store's reading shows the next.)
std::int64_t now() {
  // Cut to whole seconds, the unit of last_connected, so times taken before and after a write can
  // be compared with the stored one directly.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The store's content as its view holds it, and as its readers answer it.
Json viewed(const storage::DeviceStorage& store) {
  // Held in a local, so that devices and preferences come from one and the same view even if the
  // store publishes a new one in between.
  const auto view = store.view();
  return {{"devices", view->devices}, {"preferences", view->preferences}};
}
Json read(const storage::DeviceStorage& store) {
  // Two separate reads, so comparing this with viewed() is only meaningful while nobody else is
  // writing.
  return {{"devices", store.get_devices()}, {"preferences", store.get_connection_preferences()}};
}

// A store in a directory that does not exist yet, plus direct access to its
// file for what the store's own interface cannot show.
class Store : public ::testing::Test {
 protected:
  TempDir dir;
  // Two levels of this path are missing, so constructing the store below also tests that it
  // creates the parents.
  std::filesystem::path file = dir / "data" / "Tavrin" / "devices.db";
  // Comes after dir and file because members are built in this order: the store opens its file as
  // it is constructed, before the body of any test.
  storage::DeviceStorage store{file};

  // Keeps three outcomes apart: the text of the first column, "NULL" for an SQL NULL, and "<no
  // row>". A stored JSON null is the lower-case text "null", so it cannot be taken for an SQL
  // NULL.
  std::string raw(const std::string& sql, const std::string& parameter = "") const {
    storage::sqlite::Connection db(file, 5s);
    auto query = parameter.empty() ? db.prepare(sql) : db.prepare(sql, parameter);
    return query.step() ? query.text(0).value_or("NULL") : "<no row>";
  }

  // Writes behind the store's back, as another process would: the file changes, but the store's
  // view does not until it is refreshed.
  void execute(const std::string& sql) const {
    storage::sqlite::Connection db(file, 5s);
    db.execute(sql);
  }

  // Returns the text exactly as it lies in the file, so that spacing, key order and escapes can be
  // checked, which a parsed value would hide.
  std::string stored_settings(const std::string& id, const std::string& type) const {
    storage::sqlite::Connection db(file, 5s);
    auto query = db.prepare("SELECT settings FROM devices WHERE id = ?1 AND type = ?2", id, type);
    return query.step() ? query.text(0).value_or("NULL") : "<no row>";
  }

  // The default of null for the settings means that none are given, so a new row gets an empty
  // object.
  void save(const std::string& id, const std::string& type, std::int64_t last_connected, Json settings = nullptr) {
    store.save_device({.id = id, .name = id + " " + type, .type = type, .settings = std::move(settings),
                       .last_connected = last_connected});
  }
};

TEST(DeviceStorageLocation, AFreshHomeGetsTheDirectoryAndBothTablesEmpty) {
  const TempDir dir;
  const FreshUserDirectory home(dir / "home");
  const storage::DeviceStorage store;

  const auto expected = home.data_directory() / "devices.db";
  EXPECT_EQ(store.path(), expected);
  ASSERT_TRUE(std::filesystem::is_regular_file(expected));
  std::vector<std::string> files;  // no draft or journal left beside it
  for (const auto& entry : std::filesystem::directory_iterator(expected.parent_path()))
    files.push_back(entry.path().filename().string());
  // A complete list, so that any extra file fails the test, not just the ones thought of here.
  EXPECT_EQ(files, std::vector<std::string>{"devices.db"});
  storage::sqlite::Connection db(expected, 5s);
  auto journal = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal.step());
  // With the rollback journal in delete mode, SQLite removes the journal after each transaction,
  // which is why the database is the only file left in the directory.
  EXPECT_EQ(journal.text(0), "delete");
  auto tables = db.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)");
  ASSERT_TRUE(tables.step());
  EXPECT_EQ(tables.text(0).value_or(""), "devices,metadata");
  EXPECT_TRUE(store.get_devices().empty());
  // The two flags have real defaults although nothing is stored yet, and the ids are null.
  EXPECT_EQ(Json(store.get_connection_preferences()),
            Json::parse(R"({"auto_connect_enabled": true, "last_trainer_id": null, "last_hrm_id": null,
                            "show_fake_devices": false})"));
}

TEST(DeviceStorageLocation, TheConfiguredDataDirectoryHoldsTheStoreInsteadOfTheSystems) {
  const TempDir dir;
  const FreshUserDirectory home(dir / "home");
  const auto data = std::filesystem::absolute(dir / "portable" / "data");  // with its drive on Windows
  const ScopedEnv configured("TAVRIN_DATA_DIR", data.string().c_str());
  {
    // The inner block ends this store before the next one opens, so the row found afterwards must
    // have come from the file.
    const storage::DeviceStorage store;
    EXPECT_EQ(store.path(), data / "devices.db");
    store.save_device({.id = "AA:BB", .name = "KICKR", .type = "trainer"});
  }
  const storage::DeviceStorage again;
  ASSERT_EQ(again.get_devices().size(), 1u);
  EXPECT_EQ(again.get_devices()[0].name, "KICKR");
  EXPECT_FALSE(std::filesystem::exists(home.data_directory()));
}

TEST(DeviceStorageLocation, AnUnusableDataDirectoryIsRefusedAndNothingIsCreated) {
  const TempDir dir;
  const FreshUserDirectory home(dir / "home");
  const ScopedEnv configured("TAVRIN_DATA_DIR", "relative-data");
  // The refusal happens in the constructor, so there is no half-usable store to deal with.
  EXPECT_THROW(storage::DeviceStorage{}, std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(home.data_directory()));
  EXPECT_FALSE(std::filesystem::exists("relative-data"));
}

// `existing`, if given, is saved first and `saved` over it. The expected columns describe the one
// row that `saved` names by id and type.
struct SaveCase {
  const char* name;
  std::optional<storage::DeviceToSave> existing;
  storage::DeviceToSave saved;
  const char* expected_name;
  const char* expected_settings;              // the stored text
  std::optional<std::int64_t> expected_time;  // nullopt: now
};

class SaveDevice : public Store, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveDevice, WritesTheRowKeepingWhatTheMapDoesNotCarry) {
  const auto& c = GetParam();
  if (c.existing) store.save_device(*c.existing);
  // The store picks the time itself when none is given, so the test can only bracket it between
  // two readings of the clock.
  const auto before = now();
  store.save_device(c.saved);
  const auto after = now();

  const auto row = store.get_device(c.saved.id, c.saved.type);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, c.expected_name);
  // Checks the raw text as well as the parsed value, since the text also fixes the order of the
  // keys and the spacing.
  EXPECT_EQ(stored_settings(c.saved.id, c.saved.type), c.expected_settings);
  EXPECT_EQ(row->settings, Json::parse(c.expected_settings));
  if (c.expected_time) {
    EXPECT_EQ(row->last_connected, *c.expected_time);
  } else {
    EXPECT_GE(row->last_connected, before);
    EXPECT_LE(row->last_connected, after);
  }
}

// The row that most cases start from. Its time of 100 is so far in the past that a kept time and a
// fresh one cannot be confused.
const storage::DeviceToSave KICKR{.id = "AA:BB", .name = "KICKR", .type = "trainer",
                         .settings = Json::parse(R"({"auto_connect": true, "wheel": 2})"), .last_connected = 100};

// A field left out of `saved` counts as not given: an existing row keeps its value, a new row gets
// {} or the present time. Given settings are not merged: {"wheel": 3} also removes auto_connect,
// unlike update_device_settings.
INSTANTIATE_TEST_SUITE_P(
    Table, SaveDevice,
    ::testing::Values(
        SaveCase{"NewRowGetsEmptySettingsAndNow", std::nullopt, {.id = "AA:BB", .name = "KICKR", .type = "trainer"},
                 "KICKR", "{}", std::nullopt},
        SaveCase{"ExistingRowKeepsSettingsAndTime", KICKR, {.id = "AA:BB", .name = "KICKR v6", .type = "trainer"},
                 "KICKR v6", R"({"auto_connect": true, "wheel": 2})", 100},
        SaveCase{"GivenSettingsReplaceTheStoredObjectWhole", KICKR,
                 {.id = "AA:BB", .name = "KICKR", .type = "trainer", .settings = Json::parse(R"({"wheel": 3})")},
                 "KICKR", R"({"wheel": 3})", 100},
        SaveCase{"GivenTimeReplacesTheStoredOne", KICKR,
                 {.id = "AA:BB", .name = "KICKR", .type = "trainer", .last_connected = 500}, "KICKR",
                 R"({"auto_connect": true, "wheel": 2})", 500},
        SaveCase{"SameIdOtherTypeIsARowOfItsOwn", KICKR, {.id = "AA:BB", .name = "KICKR HR", .type = "hrm"},
                 "KICKR HR", "{}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows go in with times 100, 300 and 200, so neither the order of insertion nor its reverse
// passes for the expected one.
TEST_F(Store, GetDevicesAnswersTheMostRecentlyConnectedFirst) {
  save("A", "trainer", 100);
  save("B", "hrm", 300);
  save("C", "csc", 200);
  std::vector<std::int64_t> times;
  for (const auto& row : store.get_devices()) times.push_back(row.last_connected);
  EXPECT_EQ(times, (std::vector<std::int64_t>{300, 200, 100}));
}

// `type` is what is asked for, `found_type` the type of the row that must come back; nullopt there
// means no row.
struct LookupCase {
  const char* name;
  const char* id;
  std::optional<std::string> type;
  std::optional<std::string> found_type;
};

class GetDevice : public Store, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(GetDevice, FindsTheTypedRowOrTheMostRecentOne) {
  save("AA:BB", "trainer", 100);
  save("AA:BB", "hrm", 200);
  // Newer than both rows of AA:BB, so a lookup that took the most recent row without regard to the
  // id would be caught.
  save("CC", "csc", 900);
  const auto row = store.get_device(GetParam().id, GetParam().type);
  ASSERT_EQ(row.has_value(), GetParam().found_type.has_value());
  if (row) {
    EXPECT_EQ(row->id, GetParam().id);
    EXPECT_EQ(row->type, *GetParam().found_type);
  }
}

// An empty type is treated like no type. The lower-case id finds nothing, because ids are compared
// exactly.
INSTANTIATE_TEST_SUITE_P(Table, GetDevice,
                         ::testing::Values(LookupCase{"NoTypeMeansMostRecent", "AA:BB", std::nullopt, "hrm"},
                                           LookupCase{"EmptyTypeMeansAnyType", "AA:BB", "", "hrm"},
                                           LookupCase{"TypeSelectsItsRow", "AA:BB", "trainer", "trainer"},
                                           LookupCase{"IdsCompareWithCase", "aa:bb", std::nullopt, std::nullopt},
                                           LookupCase{"TypeNotStored", "AA:BB", "power", std::nullopt},
                                           LookupCase{"IdNotStored", "DD", std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// `given` is merged into the rows that `id` and `type` select. The last two fields are the texts
// expected in both rows of AA, whether or not they were selected.
struct MergeCase {
  const char* name;
  const char* id;
  const char* given;
  std::optional<std::string> type;
  const char* aa_trainer;  // stored texts afterwards
  const char* aa_hrm;
};

class UpdateDeviceSettings : public Store, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(UpdateDeviceSettings, MergesIntoTheChosenRowsOnly) {
  const auto& c = GetParam();
  save("AA", "trainer", 100, Json::parse(R"({"auto_connect": false, "wheel": 2})"));
  // Saved without settings, so it starts at {}, and any key found there later came from the merge.
  save("AA", "hrm", 200);
  save("BB", "trainer", 300, Json::parse(R"({"auto_connect": false})"));

  store.update_device_settings(c.id, Json::parse(c.given), c.type);

  EXPECT_EQ(stored_settings("AA", "trainer"), c.aa_trainer);
  EXPECT_EQ(stored_settings("AA", "hrm"), c.aa_hrm);
  // Same type but another id: this row must stay as it was in every case.
  EXPECT_EQ(stored_settings("BB", "trainer"), R"({"auto_connect": false})");
  EXPECT_EQ(store.get_devices().size(), 3u);
}

// A merge replaces or adds whole top-level keys and leaves the others in place. A null is a value
// like any other, so {"wheel": null} stores null and does not remove the key. Selecting no row is
// not an error and creates none.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateDeviceSettings,
    ::testing::Values(
        MergeCase{"GivenKeysWinOthersStay", "AA", R"({"auto_connect": true})", "trainer",
                  R"({"auto_connect": true, "wheel": 2})", "{}"},
        MergeCase{"NoTypeMeansEveryRowOfTheId", "AA", R"({"auto_connect": true})", std::nullopt,
                  R"({"auto_connect": true, "wheel": 2})", R"({"auto_connect": true})"},
        MergeCase{"NullIsStoredAsNull", "AA", R"({"wheel": null, "crank": 172.5})", "trainer",
                  R"({"auto_connect": false, "wheel": null, "crank": 172.5})", "{}"},
        MergeCase{"TypeNotStoredWritesNothing", "AA", R"({"auto_connect": true})", "power",
                  R"({"auto_connect": false, "wheel": 2})", "{}"},
        MergeCase{"IdNotStoredCreatesNoRow", "ZZ", R"({"auto_connect": true})", std::nullopt,
                  R"({"auto_connect": false, "wheel": 2})", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RemoveCase {
  const char* name;
  const char* id;
  std::optional<std::string> type;
  std::vector<std::string> remaining;  // "id/type", most recent first
};

class RemoveDevice : public Store, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveDevice, DeletesTheTypedRowOrEveryRowOfTheId) {
  // The times descend in the order of saving, so the lists in the table follow that order too.
  save("AA", "trainer", 300);
  save("AA", "hrm", 200);
  save("BB", "trainer", 100);
  store.remove_device(GetParam().id, GetParam().type);
  std::vector<std::string> remaining;
  for (const auto& row : store.get_devices()) remaining.push_back(row.id + "/" + row.type);
  EXPECT_EQ(remaining, GetParam().remaining);
}

// As with the other operations, no type means every row of the id, and removing what is not there
// succeeds quietly.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveDevice,
    ::testing::Values(RemoveCase{"EveryTypeOfTheId", "AA", std::nullopt, {"BB/trainer"}},
                      RemoveCase{"OnlyTheGivenType", "AA", "hrm", {"AA/trainer", "BB/trainer"}},
                      RemoveCase{"NoSuchRowIsNoError", "CC", std::nullopt, {"AA/trainer", "AA/hrm", "BB/trainer"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, UpdateLastConnectedTouchesTheTypedRowOrEveryRowOfTheId) {
  save("AA", "trainer", 100);
  save("AA", "hrm", 100);
  save("AA", "csc", 100);
  const auto before = now();
  // Only the hrm row may move. The trainer row still at 100 afterwards shows that the type was
  // part of the condition.
  store.update_last_connected("AA", "hrm");
  EXPECT_GE(store.get_device("AA", "hrm")->last_connected, before);
  EXPECT_EQ(store.get_device("AA", "trainer")->last_connected, 100);

  store.update_last_connected("AA");
  // The csc row is covered only here: without a type, all three rows of the id get a new time.
  for (const auto& row : store.get_devices()) EXPECT_GE(row.last_connected, before) << row.type;
  EXPECT_NO_THROW(store.update_last_connected("ZZ"));
}

TEST_F(Store, MetadataAnswersAStoredNullAndTheDefaultOnlyForAMissingKey) {
  // A stored null is an answer. Only a key without a row gives the caller's default, or null if
  // the caller passed none.
  store.set_metadata("nothing", nullptr);
  store.set_metadata("zones", Json::parse(R"({"z2": [120, 160], "name": "Ø"})"));
  EXPECT_EQ(store.get_metadata("nothing", "fallback"), Json(nullptr));
  EXPECT_EQ(store.get_metadata("missing", "fallback"), Json("fallback"));
  EXPECT_EQ(store.get_metadata("missing"), Json(nullptr));
  EXPECT_EQ(store.get_metadata("zones"), Json::parse(R"({"z2": [120, 160], "name": "Ø"})"));
  EXPECT_EQ(raw("SELECT value FROM metadata WHERE key = ?1", "zones"), R"({"z2": [120, 160], "name": "\u00d8"})");
}

// `changes` is handed to the store as JSON, and `stored` is the exact text then expected under
// `key` in the metadata table.
struct PreferenceCase {
  const char* name;
  const char* changes;
  const char* key;
  const char* stored;  // the metadata text afterwards
};

class ConnectionPreferencesWrite : public Store, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(ConnectionPreferencesWrite, StoresFlagsByTruthAndIdsAsGiven) {
  const auto answered = store.set_connection_preferences(Json::parse(GetParam().changes));
  EXPECT_EQ(raw("SELECT value FROM metadata WHERE key = ?1", GetParam().key), GetParam().stored);
  // The write returns the preferences as they now stand, and these must agree with a separate
  // read.
  EXPECT_EQ(Json(store.get_connection_preferences()), Json(answered));
}

// The flags follow the truth of the value, not its meaning: the text "false" is not empty, so it
// stores true, while "", 0 and [] store false. The ids are kept as given, with null as a possible
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionPreferencesWrite,
    ::testing::Values(PreferenceCase{"OneIsTrue", R"({"show_fake_devices": 1})", "show_fake_devices", "true"},
                      PreferenceCase{"TextFalseIsTrue", R"({"show_fake_devices": "false"})", "show_fake_devices", "true"},
                      PreferenceCase{"EmptyTextIsFalse", R"({"show_fake_devices": ""})", "show_fake_devices", "false"},
                      PreferenceCase{"ZeroIsFalse", R"({"auto_connect_enabled": 0})", "auto_connect_enabled", "false"},
                      PreferenceCase{"EmptyListIsFalse", R"({"auto_connect_enabled": []})", "auto_connect_enabled", "false"},
                      PreferenceCase{"NullIdIsStoredAsNull", R"({"last_trainer_id": null})", "last_trainer_id", "null"},
                      PreferenceCase{"IdIsStoredAsGiven", R"({"last_hrm_id": "Ä1:B2"})", "last_hrm_id", R"("\u00c41:B2")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, ConnectionPreferencesHaveDefaultsAndKeepWhatIsNotGiven) {
  const auto defaults = store.get_connection_preferences();
  EXPECT_TRUE(defaults.auto_connect_enabled);
  EXPECT_TRUE(defaults.last_trainer_id.is_null());
  EXPECT_TRUE(defaults.last_hrm_id.is_null());
  EXPECT_FALSE(defaults.show_fake_devices);

  store.set_connection_preferences({{"last_trainer_id", "AA"}, {"auto_connect_enabled", false}});
  // The second write gives neither the trainer nor auto_connect_enabled, so both must survive from
  // the first. The unknown key is passed over without an error and without a row.
  const auto merged = store.set_connection_preferences({{"last_hrm_id", "BB"}, {"unrelated", true}});
  EXPECT_EQ(Json(merged), Json::parse(R"({"auto_connect_enabled": false, "last_trainer_id": "AA",
                                          "last_hrm_id": "BB", "show_fake_devices": false})"));
  EXPECT_EQ(raw("SELECT value FROM metadata WHERE key = ?1", "unrelated"), "<no row>");

  // A key given as null clears the id, which is different from leaving the key out.
  store.set_connection_preferences({{"last_trainer_id", nullptr}});
  EXPECT_TRUE(store.get_connection_preferences().last_trainer_id.is_null());
}

TEST_F(Store, SilentLinkSecondsAreANumberOfZeroOrMoreAndABadOneWritesNothing) {
  EXPECT_EQ(store.get_silent_link_reconnect_s(), 10.0);
  store.set_silent_link_reconnect_s(2.5);
  EXPECT_EQ(raw("SELECT value FROM metadata WHERE key = ?1", "silent_link_reconnect_s"), "2.5");
  // Zero is allowed and must read back as 0, not as "unset", which would give the default of 10.
  store.set_silent_link_reconnect_s(0);
  EXPECT_EQ(store.get_silent_link_reconnect_s(), 0.0);
  // The value is checked before it is written, so after each refusal the earlier 0 is still there.
  // Infinity and NaN need the check as well, since JSON has no way to write them.
  for (const double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(store.set_silent_link_reconnect_s(bad), std::invalid_argument) << bad;
    EXPECT_EQ(store.get_silent_link_reconnect_s(), 0.0);
  }
  // A value put there by hand that is not seconds reads as never set.
  for (const Json& odd : {Json("soon"), Json(-3), Json(true)}) {
    // set_metadata takes any JSON and so gets round the check in the setter. True is among the odd
    // values because a boolean must not pass for the number 1.
    store.set_metadata("silent_link_reconnect_s", odd);
    EXPECT_EQ(store.get_silent_link_reconnect_s(), 10.0) << odd.dump();
  }
}

TEST_F(Store, NonAsciiRoundTripsAndJsonTextIsWrittenWithEscapes) {
  const std::string name = "Tacx Neo Ü 🚴";
  store.save_device({.id = "EE:01", .name = name, .type = "trainer", .settings = {{"label", "Straße 🚴"}}});
  const auto row = store.get_device("EE:01");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, name);
  EXPECT_EQ(row->settings, Json({{"label", "Straße 🚴"}}));
  EXPECT_EQ(stored_settings("EE:01", "trainer"), R"({"label": "Stra\u00dfe \ud83d\udeb4"})");
  // The row's own JSON is compact and keeps its letters as UTF-8, unlike the text in the file.
  // Comparing the whole text also fixes the order of the fields.
  EXPECT_EQ(Json(*row).dump(), R"({"id":"EE:01","name":"Tacx Neo Ü 🚴","type":"trainer","last_connected":)" +
                                   std::to_string(row->last_connected) + R"(,"settings":{"label":"Straße 🚴"}})");
}

TEST_F(Store, EmptyOrNullSettingsReadAsAnEmptyObject) {
  save("AA", "trainer", 100);
  save("BB", "trainer", 100);
  // Set directly in the file, because the store itself writes {} when a row has no settings.
  execute("UPDATE devices SET settings = NULL WHERE id = 'AA'");
  execute("UPDATE devices SET settings = '' WHERE id = 'BB'");
  for (const auto& row : store.get_devices()) EXPECT_EQ(row.settings, Json::object()) << row.id;
}

TEST_F(Store, SettingsThatAreNotJsonFailTheReadsThatMeetThem) {
  save("AA", "trainer", 200, {{"auto_connect", true}});
  save("BB", "hrm", 100, {{"auto_connect", true}});
  execute("UPDATE devices SET settings = '{not json' WHERE id = 'AA'");

  const LogMark mark;
  // One unreadable row empties the whole list, the good row of BB included, because the list is
  // read as a unit. Asking for BB alone still works, since that never parses the settings of AA.
  EXPECT_TRUE(store.get_devices().empty());
  EXPECT_FALSE(store.get_device("AA"));
  EXPECT_EQ(store.get_device("BB")->settings, Json({{"auto_connect", true}}));
  const auto logged = mark.since();
  EXPECT_NE(logged.find("[ERROR] [ble-backend] tavrin.storage.devices: Failed to get devices: [json.exception.parse_error"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("tavrin.storage.devices: Failed to get device AA: [json.exception.parse_error"),
            std::string::npos)
      << logged;

  // A merge into the unreadable row fails instead of passing for done;
  // the other rows are not held up by it.
  EXPECT_ANY_THROW(store.update_device_settings("AA", {{"auto_connect", false}}));
  EXPECT_NE(mark.since().find("Failed to update settings for device AA: [json.exception.parse_error"),
            std::string::npos);
  store.update_device_settings("BB", {{"auto_connect", false}});
  EXPECT_EQ(stored_settings("BB", "hrm"), R"({"auto_connect": false})");

  // Saving the device again writes fresh settings over the broken ones.
  store.save_device({.id = "AA", .name = "KICKR", .type = "trainer"});
  // No settings were given, yet the broken text is not kept the way a readable object would be:
  // the row starts again at {}.
  EXPECT_EQ(store.get_device("AA")->settings, Json::object());
}

// Each merge reads the settings, adds a key and writes them back. If two threads could read the
// same state, the later write would erase the other's key, and fewer than 40 keys would be left.
TEST_F(Store, ConcurrentMergesAndSavesAllLand) {
  save("AA", "trainer", 100);
  constexpr int threads = 4;
  constexpr int rounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Half the threads share one store (and its connections), the others
      // each have their own, as another process would.
      const storage::DeviceStorage own{file};
      // Odd threads use a store of their own, even ones the shared store.
      const storage::DeviceStorage& used = t % 2 ? own : store;
      for (int r = 0; r < rounds; ++r) {
        try {
          // The key holds the thread and the round, such as k2_7, so no two merges touch the same
          // one and each lost merge is missing from the count.
          used.update_device_settings("AA", {{"k" + std::to_string(t) + "_" + std::to_string(r), r}}, "trainer");
          used.save_device({.id = "T" + std::to_string(t), .name = "n", .type = "hrm"});
        } catch (const std::exception&) {
          // Caught inside the thread, since an exception that left it would end the whole program.
          // The failures are counted and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures, 0);
  // AA began with {}, so 4 threads of 10 rounds must leave exactly 40 keys.
  EXPECT_EQ(store.get_device("AA", "trainer")->settings.size(), static_cast<std::size_t>(threads * rounds));
  // Each thread saves its own row over and over, which adds one row per thread to that of AA.
  EXPECT_EQ(store.get_devices().size(), static_cast<std::size_t>(threads + 1));
}

TEST_F(Store, EachReadSeesWhatAnotherConnectionCommittedSince) {
  save("AA", "trainer", 100);
  // Reading once before the outside writes gives the store a chance to hold on to old results,
  // which the later reads would then expose.
  EXPECT_EQ(store.get_devices().size(), 1u);
  EXPECT_EQ(store.get_metadata("last_trainer_id"), Json(nullptr));

  execute("INSERT INTO devices VALUES ('BB', 'Stages', 'power', 300, '{}')");
  execute("UPDATE devices SET name = 'KICKR v6' WHERE id = 'AA'");
  // The value column holds JSON text, so the id needs its own double quotes inside the SQL string.
  execute("INSERT INTO metadata VALUES ('last_trainer_id', '\"BB\"')");

  const auto rows = store.get_devices();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Stages");
  EXPECT_EQ(rows[1].name, "KICKR v6");
  EXPECT_EQ(store.get_metadata("last_trainer_id"), Json("BB"));

  execute("DELETE FROM devices");
  EXPECT_FALSE(store.get_device("AA"));
}

// The file overwritten in place (same inode) while the store holds open
// connections to it, then written back.
TEST_F(Store, AFileThatStopsBeingADatabaseFailsEachOperationUntilItIsOneAgain) {
  save("AA", "trainer", 100);
  ASSERT_EQ(store.get_devices().size(), 1u);
  // A byte copy of the sound file, used below both for its length and to bring the database back.
  const std::string good = read_file(file);
  const auto overwrite = [&](const std::string& bytes) {
    // With `in` added, the stream opens the file without emptying it, so the same file is
    // overwritten in place. Replacing the file would test something else, since the connections
    // that are open would keep the old one.
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << bytes;
  };

  // As many bytes as before, so the length stays the same and only the content, beginning with
  // SQLite's header, is spoiled.
  overwrite(std::string(good.size(), 'x'));
  const LogMark mark;
  EXPECT_TRUE(store.get_devices().empty());
  EXPECT_THROW(store.set_metadata("show_fake_devices", true), storage::sqlite::Error);
  // A second read after the failed write: the failure is met afresh each time, and the store stays
  // usable as an object throughout.
  EXPECT_TRUE(store.get_devices().empty());
  EXPECT_NE(mark.since().find("Failed to get devices: file is not a database"), std::string::npos) << mark.since();
  EXPECT_NE(mark.since().find("Failed to set metadata show_fake_devices: file is not a database"), std::string::npos);

  overwrite(good);
  // The same store works again without being reopened, so no connection that met the damage may go
  // on being used.
  EXPECT_EQ(store.get_devices().size(), 1u);
  store.set_metadata("show_fake_devices", true);
  EXPECT_EQ(raw("SELECT value FROM metadata WHERE key = ?1", "show_fake_devices"), "true");
}

TEST_F(Store, EveryWriteThroughTheStoreLeavesTheViewAsTheReadersAnswer) {
  // Run in this order on one store, each write building on the rows left by those before it;
  // update_device_settings, for example, needs the AA row from the first.
  const std::function<void()> writes[] = {
      [&] { save("AA", "trainer", 100); },
      [&] { save("BB", "hrm", 300, {{"auto_connect", true}}); },
      [&] { store.update_device_settings("AA", {{"auto_connect", true}}, "trainer"); },
      [&] { store.update_last_connected("AA"); },
      [&] { store.set_connection_preferences({{"last_trainer_id", "AA"}, {"show_fake_devices", true}}); },
      [&] { store.remove_device("BB"); },
  };
  // The view must already agree with the readers before the first write, while the store is still
  // empty.
  EXPECT_EQ(viewed(store), read(store));
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    writes[i]();
    EXPECT_EQ(viewed(store), read(store)) << "after write " << i;
  }
  EXPECT_EQ(store.view()->device("AA")->settings, Json({{"auto_connect", true}}));
  // The view's lookup takes the type into account as well: AA exists, but only as a trainer.
  EXPECT_FALSE(store.view()->device("AA", "hrm"));
}

// Another connection's writes (another process's) show once the view is
// read afresh. A row that cannot be read fails no write, and leaves the view
// as it was.
TEST_F(Store, ARefreshShowsOtherWritersAndAnUnreadableRowLeavesTheViewAlone) {
  save("AA", "trainer", 100);
  const auto before = viewed(store);
  execute("INSERT INTO devices VALUES ('BB', 'Stages', 'power', 300, '{}')");
  execute("INSERT INTO metadata VALUES ('show_fake_devices', 'true')");
  // The readers would already answer with the new row here. The view does not look at the file by
  // itself, so it still shows the old state.
  EXPECT_EQ(viewed(store), before);
  store.refresh_view();
  EXPECT_EQ(viewed(store), read(store));
  // Stages, with a time of 300, comes before AA with 100: the view keeps the order of get_devices.
  EXPECT_EQ(store.view()->devices.front().name, "Stages");
  EXPECT_TRUE(store.view()->preferences.show_fake_devices);

  const auto refreshed = viewed(store);
  execute("UPDATE devices SET settings = '{broken' WHERE id = 'AA'");
  const LogMark mark;
  store.refresh_view();
  // The write itself succeeds, and only the rebuilding of the view after it fails. The view
  // therefore goes on showing show_fake_devices as true although the file now holds false.
  EXPECT_NO_THROW(store.set_metadata("show_fake_devices", false));
  EXPECT_EQ(viewed(store), refreshed);
  EXPECT_NE(mark.since().find("tavrin.storage.devices: Failed to get devices: [json.exception.parse_error"),
            std::string::npos)
      << mark.since();
}

// Writers on several threads, refreshes on the store's own and a reader
// copying the view meanwhile: views go out in the order of the writes, so
// the last one holds every write.
TEST_F(Store, TheViewEndsAtTheLastOfConcurrentWrites) {
  // Saved before any thread starts, so the reader may expect at least one device in each view it
  // gets.
  save("AA", "trainer", 100);
  constexpr int threads = 4;
  constexpr int rounds = 10;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Runs through all writes and refreshes, so that new views are published while an older one is
    // being read.
    while (!stop) {
      EXPECT_FALSE(store.view()->devices.empty());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r)
        store.update_device_settings("AA", {{"k" + std::to_string(t) + "_" + std::to_string(r), r}}, "trainer");
    });
  runtime::Loop loop("test-loop");
  loop.run<void>([&]() -> net::awaitable<void> {
    // Each refresh reads the file and publishes what it found. One that read before a write but
    // published after it would put an older view on top of the newer one.
    for (int i = 0; i < rounds; ++i) co_await store.refresh();
  }, 60.0);
  // The writers are joined before the reader is told to stop, so the reading covers the last write
  // too. The view is judged only after all threads are done.
  for (auto& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(store.view()->device("AA")->settings.size(), static_cast<std::size_t>(threads * rounds));
  EXPECT_EQ(viewed(store), read(store));
}

// A database held by another connection. The inherited `store` keeps its usual wait, while
// `impatient` gives up after 50 ms, so the tests can see a wait that fails without taking long.
class LockedDatabase : public Store {
 protected:
  static constexpr auto busy = 50ms;
  storage::DeviceStorage impatient{file, busy};
  // Opened without any wait of its own; the tests release its lock with ROLLBACK.
  storage::sqlite::Connection holder{file, 0ms};

  void SetUp() override {
    // Goes through `store`, so the row is in the file, but the view of `impatient`, built earlier,
    // does not hold it.
    save("AA", "trainer", 100);
    // An exclusive transaction keeps out readers as well as writers when the file uses a rollback
    // journal. BEGIN IMMEDIATE would still let the reads through.
    holder.execute("BEGIN EXCLUSIVE");
  }
};

TEST_F(LockedDatabase, ReadersWaitThenAnswerEmptyAndWritersWaitThenFail) {
  const LogMark mark;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(impatient.get_devices().empty());
  // Shows that the empty answer came after the full wait and not at the first sign of the lock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, busy);

  EXPECT_FALSE(impatient.get_device("AA"));
  // The caller's default stands in for a failed read too, so the result alone does not tell a
  // locked file from a missing key; the log does.
  EXPECT_EQ(impatient.get_metadata("show_fake_devices", 7), Json(7));
  EXPECT_THROW(impatient.save_device({.id = "BB", .name = "Stages", .type = "power"}), storage::sqlite::Error);
  EXPECT_THROW(impatient.remove_device("AA"), storage::sqlite::Error);
  EXPECT_THROW(impatient.update_device_settings("AA", {{"auto_connect", true}}), storage::sqlite::Error);
  EXPECT_THROW(impatient.update_last_connected("AA", "trainer"), storage::sqlite::Error);
  EXPECT_THROW(impatient.set_metadata("show_fake_devices", true), storage::sqlite::Error);

  // One line is expected for each kind of operation. Saving is logged with the device's name, the
  // others with the id or the key.
  const auto logged = mark.since();
  for (const char* line : {"Failed to get devices: database is locked", "Failed to get device AA: database is locked",
                           "Failed to get metadata show_fake_devices: database is locked",
                           "Failed to save device Stages: database is locked",
                           "Failed to remove device AA: database is locked",
                           "Failed to update settings for device AA: database is locked",
                           "Failed to update last connected time for device AA: database is locked",
                           "Failed to set metadata show_fake_devices: database is locked"})
    EXPECT_NE(logged.find(std::string("[ERROR] [ble-backend] tavrin.storage.devices: ") + line), std::string::npos)
        << line << "\n"
        << logged;

  holder.execute("ROLLBACK");
  // After the release, the row and its settings are as they were: none of the refused writes left
  // a trace.
  EXPECT_EQ(store.get_devices().size(), 1u);
  EXPECT_EQ(stored_settings("AA", "trainer"), "{}");
}

TEST_F(LockedDatabase, AnOperationWaitsForALockThatIsReleasedInTime) {
  // The save has to run on its own thread, because this one holds the lock and must stay free to
  // release it.
  auto saving =
      std::async(std::launch::async, [this] { store.save_device({.id = "BB", .name = "Stages", .type = "power"}); });
  // Still waiting while the lock is held: the wait is what is tested.
  EXPECT_EQ(saving.wait_for(50ms), std::future_status::timeout);
  holder.execute("ROLLBACK");
  // get() passes on an exception from the save, so a save that gave up fails the test here.
  saving.get();
  EXPECT_TRUE(store.get_device("BB", "power"));
}

// A refresh meets the lock like any read: it waits, then logs the failure and
// keeps the view it had (this store's view predates the row saved through
// another).
TEST_F(LockedDatabase, ARefreshWaitsThenKeepsTheViewItHad) {
  const auto before = viewed(impatient);
  ASSERT_FALSE(impatient.view()->device("AA"));
  const LogMark mark;
  impatient.refresh_view();
  // The failure is logged but not thrown, and the view keeps its earlier content and does not turn
  // empty like the answer of get_devices.
  EXPECT_EQ(viewed(impatient), before);
  EXPECT_NE(mark.since().find("tavrin.storage.devices: Failed to get devices: database is locked"), std::string::npos);
  holder.execute("ROLLBACK");
  impatient.refresh_view();
  EXPECT_TRUE(impatient.view()->device("AA"));
}

// An operation run on the store's thread hands the awaiting task its result,
// or the very failure the store gave, with its text.
TEST_F(LockedDatabase, RunHandsTheTaskTheOperationsResultOrItsFailure) {
  runtime::Loop loop("test-loop");
  const storage::DeviceToSave row{.id = "BB", .name = "Stages", .type = "power"};
  try {
    // run() takes a pointer to the member function followed by its arguments. The failure on the
    // other thread surfaces at the co_await and leaves loop.run from there.
    loop.run<void>([&]() -> net::awaitable<void> { co_await impatient.run(&storage::DeviceStorage::save_device, row); }, 10.0);
    ADD_FAILURE() << "the save went through a locked file";
  } catch (const storage::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  holder.execute("ROLLBACK");
  const auto found = loop.run<std::optional<storage::SavedDevice>>([&]() -> net::awaitable<std::optional<storage::SavedDevice>> {
    co_await impatient.run(&storage::DeviceStorage::save_device, row);
    // A pointer to a member function carries no default arguments, so the type must be passed here
    // even though it is empty. It means any type, as in a plain call.
    co_return co_await impatient.run(&storage::DeviceStorage::get_device, std::string("BB"), std::optional<std::string>());
  }, 10.0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Stages");
}

// The older table was keyed on the id alone (or on nothing), with the same
// five columns.
struct OlderForm {
  const char* name;
  const char* create;
  std::vector<const char*> rows;
  std::vector<std::string> migrated;  // "id/type/name/settings", most recent first
};

// Has no store among its members, since constructing one already migrates the file; the older
// table must be written first.
class Migration : public ::testing::TestWithParam<OlderForm> {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "devices.db";

  void write_older_file() const {
    storage::sqlite::Connection db(file, 5s);
    db.execute(GetParam().create);
    for (const char* row : GetParam().rows) db.execute(row);
  }

  // Packs each row into one string, so that a mismatch prints whole rows. The settings appear in
  // the same spaced form as in the file.
  static std::vector<std::string> rows_of(const storage::DeviceStorage& store) {
    std::vector<std::string> rows;
    for (const auto& row : store.get_devices())
      rows.push_back(row.id + "/" + row.type + "/" + row.name + "/" + dump_written(row.settings));
    return rows;
  }
};

constexpr const char* MIGRATION_LINE =
    "[INFO] [ble-backend] tavrin.storage.devices: Migrating devices table to composite (id, type) primary key";

TEST_P(Migration, RekeysTheOlderTableOnceAndKeepsItsRows) {
  write_older_file();
  // Taken before the store is constructed, because the migration logs its line during
  // construction.
  const LogMark first;
  {
    const storage::DeviceStorage store{file};
    EXPECT_NE(first.since().find(MIGRATION_LINE), std::string::npos) << first.since();
    EXPECT_EQ(rows_of(store), GetParam().migrated);

    // The older key on the id alone would not allow this second AA row, so both rows being there
    // afterwards proves the new key.
    store.save_device({.id = "AA", .name = "Same device, other role", .type = "hrm"});
    EXPECT_EQ(store.get_device("AA", "trainer")->name, "KICKR");
    EXPECT_EQ(store.get_device("AA", "hrm")->name, "Same device, other role");
  }

  const LogMark second;
  // Opening the migrated file again must find nothing to do. The row count is one higher than the
  // table's because of the hrm row added above.
  const storage::DeviceStorage again{file};
  EXPECT_EQ(second.since().find("Migrating"), std::string::npos) << second.since();
  EXPECT_EQ(again.get_devices().size(), GetParam().migrated.size() + 1);
}

// In the table without a key, AA appears twice as a trainer, and the row with time 200 stays while
// the one with 150 goes. The row without a name is dropped, as the other rows must not be lost
// because of it. Settings that were NULL read as {}.
INSTANTIATE_TEST_SUITE_P(
    Table, Migration,
    ::testing::Values(
        OlderForm{"KeyedOnId",
                  "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, "
                  "last_connected INTEGER NOT NULL, settings TEXT)",
                  {"INSERT INTO devices VALUES ('AA', 'KICKR', 'trainer', 200, '{\"auto_connect\": true}')",
                   "INSERT INTO devices VALUES ('BB', 'Polar H10', 'hrm', 100, NULL)"},
                  {"AA/trainer/KICKR/{\"auto_connect\": true}", "BB/hrm/Polar H10/{}"}},
        OlderForm{"WithoutKeyRepeatsAndNulls",
                  "CREATE TABLE devices (id TEXT, name TEXT, type TEXT, last_connected INTEGER, settings TEXT)",
                  {"INSERT INTO devices VALUES ('AA', 'KICKR', 'trainer', 200, '{}')",
                   "INSERT INTO devices VALUES ('AA', 'KICKR again', 'trainer', 150, '{}')",
                   "INSERT INTO devices VALUES ('CC', NULL, 'csc', 120, '{}')",
                   "INSERT INTO devices VALUES ('BB', 'Polar H10', 'hrm', 100, '{}')"},
                  {"AA/trainer/KICKR/{}", "BB/hrm/Polar H10/{}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationFailure, LeavesTheOlderTableAsItWasAndRunsAgainNextTime) {
  const TempDir dir;
  const auto file = dir / "devices.db";
  // Lacks the settings column, so the migration fails on its way, while copying from the older
  // table.
  const std::string older = "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, "
                            "last_connected INTEGER NOT NULL)";
  {
    storage::sqlite::Connection db(file, 5s);
    db.execute(older);
    db.execute("INSERT INTO devices VALUES ('AA', 'KICKR', 'trainer', 200)");
  }

  const LogMark mark;
  // The failure leaves the constructor as an exception, so no store is left open on a table in the
  // older form.
  EXPECT_THROW(storage::DeviceStorage{file}, storage::sqlite::Error);
  EXPECT_NE(mark.since().find("[ERROR] [ble-backend] tavrin.storage.devices: Failed to initialize database: no such "
                              "column: settings"),
            std::string::npos)
      << mark.since();
  {
    storage::sqlite::Connection db(file, 5s);
    auto schema = db.prepare("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(schema.step());
    // The complete schema is compared, so a leftover working table would show as well as a changed
    // one.
    EXPECT_EQ(schema.text(0).value_or(""), older);
    // With the missing column added, the next opening can migrate, which shows that the failed
    // attempt left nothing in its way.
    db.execute("ALTER TABLE devices ADD COLUMN settings TEXT");
  }

  const storage::DeviceStorage store{file};
  // A second type for AA is only possible under the composite key, so the two rows confirm that
  // the migration went through.
  store.save_device({.id = "AA", .name = "KICKR HR", .type = "hrm"});
  EXPECT_EQ(store.get_devices().size(), 2u);
}

}  // namespace

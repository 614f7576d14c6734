// Whatever text a settings column or a preference holds (an older version, a
// hand edit, a damaged file), the readers answer without throwing and a
// settings update either merges into a valid object or fails leaving the
// stored text exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/util/json.h"
#include "storage/devices.h"
#include "storage/sqlite.h"

using namespace tavrin;
using namespace tavrin::storage;

namespace {

const DeviceStorage& shared_store() {
  // Memory-backed when the machine has it: every operation syncs the file.
  static const auto directory = [] {
    const std::filesystem::path shm = "/dev/shm";
    auto path = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
                ("tavrin-store-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    return path;
  }();
  static const DeviceStorage store(directory / "devices.db", std::chrono::milliseconds(100));
  static const int cleanup = std::atexit([] { std::filesystem::remove_all(directory); });
  (void)cleanup;
  return store;
}

std::optional<std::string> stored_settings(const DeviceStorage& store) {
  sqlite::Connection db(store.path(), std::chrono::milliseconds(100));
  auto row = db.prepare("SELECT settings FROM devices WHERE id = 'dev'");
  if (!row.step()) std::abort();
  return row.text(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& store = shared_store();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    sqlite::Connection db(store.path(), std::chrono::milliseconds(100));
    db.execute("DELETE FROM devices");
    db.prepare("INSERT INTO devices (id, name, type, last_connected, settings) VALUES ('dev', 'n', 'trainer', 1, ?1)",
               text)
        .run();
    db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_trainer_id', ?1)", text).run();
    db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES ('auto_connect_enabled', ?1)", text).run();
  }

  for (const auto& device : store.get_devices()) (void)dump_written(device);
  (void)store.get_device("dev");
  (void)store.get_connection_preferences();

  const Json parsed = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
  bool updated = true;
  try {
    store.update_device_settings("dev", Json{{"ergMode", true}});
  } catch (const std::exception&) {
    updated = false;
  }
  if (parsed.is_discarded()) {
    if (updated || stored_settings(store) != text) std::abort();
    return 0;
  }
  if (!updated) std::abort();
  const auto after = Json::parse(stored_settings(store).value_or(""));
  if (after.value("ergMode", false) != true) std::abort();
  if (parsed.is_object())
    for (const auto& [key, value] : parsed.items())
      if (key != "ergMode" && after.at(key) != value) std::abort();
  return 0;
}

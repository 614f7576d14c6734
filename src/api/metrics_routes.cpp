// What the backend counts, for a scraper (/metrics) and for a rider's
// support request (/api/diagnostics).
#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/config.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/version.h>

#include "api/app.h"
#include "api/prometheus_text.h"
#include "ble/manager/cleaner.h"
#include "ble/manager/manager.h"
#include "core/logging_setup.h"
#include "core/metrics.h"
#include "core/runtime/clock.h"
#include "core/util/process.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

using metrics::Counter;
using metrics::DeviceCounters;
using metrics::TrainerCounters;

// One counter of every device or every trainer: its family's name and help.
template <class Counters>
struct Column {
  const char* key;   // in the diagnostics' "counters"
  const char* name;  // of the Prometheus family, without "_total"
  const char* help;
  // A pointer to a member, not to a counter: one table row serves each device or trainer, since
  // `(*counters).*column.counter` picks the field out of whichever object is at hand.
  Counter Counters::*counter;
};

// Both answers are built from these tables: a row added here shows up in /metrics and in the
// diagnostics without further code. The keys and family names are what clients and scrapers read,
// so renaming one breaks them.
constexpr Column<DeviceCounters> DEVICE_COLUMNS[] = {
    {"notifications", "tavrin_device_notifications", "Values the device sent", &DeviceCounters::notifications},
    {"decode_errors", "tavrin_device_decode_errors", "Values of the device dropped as undecodable",
     &DeviceCounters::decode_errors},
    {"drops", "tavrin_device_drops", "Links to the device lost without being asked to", &DeviceCounters::drops},
    {"reconnect_attempts", "tavrin_device_reconnect_attempts", "Auto-reconnect attempts on the device",
     &DeviceCounters::reconnect_attempts},
    {"recycles", "tavrin_device_recycles", "Hung links to the device closed by the watchdog",
     &DeviceCounters::recycles},
};

// Kept apart from the device table because the diagnostics add these columns only to an id that
// has trainer counters. The command latency is a histogram, not a plain counter, so metrics_text
// writes it separately.
constexpr Column<TrainerCounters> TRAINER_COLUMNS[] = {
    {"commands", "tavrin_trainer_commands", "Commands sent to the trainer", &TrainerCounters::commands},
    {"command_failures", "tavrin_trainer_command_failures", "Commands to the trainer that failed",
     &TrainerCounters::command_failures},
};

// Goes column by column and not member by member, because the text format wants the samples of a
// family together, below its HELP and TYPE lines. With no members, those two lines are still
// written, without samples.
template <class Counters>
void write_columns(PrometheusText& out, const char* label, const auto& columns,
                   const std::vector<std::pair<std::string, std::shared_ptr<const Counters>>>& members) {
  for (const auto& column : columns) {
    out.family(column.name, "counter", column.help);
    const std::string sample = std::string(column.name) + "_total";
    for (const auto& [id, counters] : members) out.sample(sample, {{label, id}}, ((*counters).*column.counter).value());
  }
}

http::Response metrics_text(ApiContext& context) {
  auto& counts = metrics::registry();
  PrometheusText out;
  write_columns(out, "device", DEVICE_COLUMNS, counts.devices.entries());
  // Read once and used twice, so that the counter columns and the latency histogram list the same
  // trainers even if one is added meanwhile.
  const auto trainers = counts.trainers.entries();
  write_columns(out, "trainer", TRAINER_COLUMNS, trainers);
  out.family("tavrin_trainer_command_seconds", "histogram", "Time a trainer command took, from send to confirmation");
  for (const auto& [id, counters] : trainers)
    out.histogram("tavrin_trainer_command_seconds", {{"trainer", id}}, counters->command_latency.read());

  out.family("tavrin_socketio_clients", "gauge", "Clients connected to the live stream");
  // The cast names the integer overload of sample outright. Another integer type could convert
  // equally well to double, and the call would then be ambiguous.
  out.sample("tavrin_socketio_clients", {}, static_cast<std::uint64_t>(context.stream_clients()));
  out.family("tavrin_socketio_events_sent", "counter", "Events queued for a client of the live stream");
  out.sample("tavrin_socketio_events_sent_total", {}, counts.events_sent.value());
  out.family("tavrin_socketio_events_dropped", "counter",
             "Events a client did not get: it was dropped for falling behind, or had gone");
  out.sample("tavrin_socketio_events_dropped_total", {}, counts.events_dropped.value());

  out.family("tavrin_http_requests", "counter", "HTTP requests answered, by method, route pattern and status");
  for (const auto& [key, count] : counts.requests()) {
    // Labels hold views, not copies, so the status needs a string that lives until its sample is
    // written.
    const std::string status = std::to_string(key.status);
    out.sample("tavrin_http_requests_total", {{"method", key.method}, {"route", key.route}, {"status", status}},
               count);
  }

  const auto backlog = context.manager.storage().backlog();
  out.family("tavrin_store_writes_pending", "gauge", "Writes to the device store not landed yet");
  out.sample("tavrin_store_writes_pending", {}, static_cast<std::uint64_t>(backlog.pending_writes));
  out.family("tavrin_store_write_failures", "counter", "Tries to write the device store that the file refused");
  out.sample("tavrin_store_write_failures_total", {}, counts.store_write_failures.value());

  // The cleaner counts for all devices together, as /api/status shows it.
  const auto& cleaner = context.manager.cleaner();
  out.family("tavrin_cleaning_enabled", "gauge", "1 when records are cleaned, 0 when they pass as the devices sent them");
  // The bool becomes 1 or 0 and goes to the integer overload.
  out.sample("tavrin_cleaning_enabled", {}, std::uint64_t{cleaner.enabled()});
  out.family("tavrin_cleaning_fixes", "counter", "Values cleaning changed, by kind of fix");
  // The position in the counts is the number of the Fix, so casting the index back gives the kind
  // to name. Each kind gets a sample, whether or not it has occurred, which keeps the set of
  // series steady.
  const auto fixes = cleaner.counts();
  for (std::size_t fix = 0; fix < fixes.size(); ++fix)
    out.sample("tavrin_cleaning_fixes_total", {{"kind", fix_name(static_cast<Fix>(fix))}}, fixes[fix]);

  http::Response response;
  response.content_type = PrometheusText::CONTENT_TYPE;
  response.body = out.text();
  return response;
}

// Adds one number per column under its diagnostics key. A null `counters`, for an id that has no
// entry in the registry, gives 0 in each column, so the keys are present either way.
template <class Counters>
void add_columns(Json& into, const auto& columns, const std::shared_ptr<const Counters>& counters) {
  for (const auto& column : columns) into[column.key] = counters ? ((*counters).*column.counter).value() : 0;
}

// A linear search by id, null when there is no entry. The result shares ownership, so the counters
// stay valid even after the list they were found in is gone.
template <class Counters>
std::shared_ptr<const Counters> find_member(
    const std::vector<std::pair<std::string, std::shared_ptr<const Counters>>>& members, const std::string& id) {
  for (const auto& [key, counters] : members)
    if (key == id) return counters;
  return nullptr;
}

// Every saved device, then every connected one that is not saved, each
// with what its driver takes and what was counted on it.
Json devices_json(ble::manager::BLEDeviceManager& manager) {
  // Has to be held until the end: `listed` keeps plain pointers to the rows of this view, and they
  // are read again in the loop below.
  const auto saved = manager.storage().view();
  const auto connected = manager.connected_device_ids();
  std::vector<std::pair<std::string, const storage::SavedDevice*>> listed;
  for (const auto& row : saved->devices) listed.emplace_back(row.id, &row);
  // A null row marks a device that is connected but not saved. The check against the store keeps a
  // device that is both from being listed twice.
  for (const auto& id : connected)
    if (!saved->device(id)) listed.emplace_back(id, nullptr);
  const auto devices = metrics::registry().devices.entries();
  const auto trainers = metrics::registry().trainers.entries();
  Json out = Json::array();
  for (const auto& [id, row] : listed) {
    const bool is_connected = std::find(connected.begin(), connected.end(), id) != connected.end();
    Json counters = Json::object();
    add_columns(counters, DEVICE_COLUMNS, find_member(devices, id));
    // Unlike the device columns, which fall back to 0, the command columns are left out altogether
    // for an id without trainer counters.
    const auto trainer = find_member(trainers, id);
    if (trainer) add_columns(counters, TRAINER_COLUMNS, trainer);
    const auto capabilities = capabilities_answer(manager, id);
    Json entry = Json::object();
    entry["id"] = id;
    // Without a saved row there is no name or type to show, so the device goes by its id and its
    // type is "unknown".
    entry["name"] = row ? row->name : id;
    entry["type"] = row ? row->type : "unknown";
    entry["connected"] = is_connected;
    // The missing connection is tested first, because an id among the connected ones may still be
    // setting up: only there does is_connecting decide between "connecting" and "ready".
    entry["state"] = !is_connected ? "disconnected" : manager.is_connecting(id) ? "connecting" : "ready";
    entry["capabilities"] = capabilities ? *capabilities : Json(nullptr);
    entry["counters"] = std::move(counters);
    out.push_back(std::move(entry));
  }
  return out;
}

// The Boost and fmt macros pack a version into one number, taken apart here by division. A Boost
// number of 123456 would read 1.234.56: 123456 / 100000 is 1, 1234 % 1000 is 234 and 123456 % 100
// is 56. fmt leaves two digits for the middle part, so 12345 would read 1.23.45. These are the
// versions of the headers the program was built with.
Json versions_json(const ApiContext& context) {
  return Json{{"program", context.program_version},
              {"boost", fmt::format("{}.{}.{}", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100)},
              {"nlohmann_json", fmt::format("{}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                            NLOHMANN_JSON_VERSION_PATCH)},
              {"spdlog", fmt::format("{}.{}.{}", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH)},
              {"fmt", fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100)}};
}

// No secret is in it: lease tokens stay out, and the preferences hold none.
http::Response diagnostics(ApiContext& context) {
  auto& manager = context.manager;
  const auto bluetooth = manager.bluetooth_status();
  const auto error = manager.last_ble_error();
  const auto backlog = manager.storage().backlog();
  Json leases = Json::array();
  // The fields are picked by name, so whatever else a held lease carries stays out of the answer
  // unless it is added here.
  for (const auto& held : context.leases->held())
    leases.push_back({{"trainer_id", held.trainer_id}, {"client", held.client}, {"expires_in_s", held.expires_in_s}});
  Json body = Json::object();
  body["versions"] = versions_json(context);
  // Platform and compiler are fixed at build time; the rest is read for each request. The number
  // of cpus is 0 where the system cannot tell it. The uptime is rounded to a tenth: 83.46 becomes
  // 834.6, then 835, then 83.5.
  body["system"] = Json{{"platform", BOOST_PLATFORM},
                        {"compiler", BOOST_COMPILER},
                        {"cpus", std::thread::hardware_concurrency()},
                        {"pid", static_cast<std::int64_t>(process_id())},
                        {"uptime_s", std::round((runtime::wall_time() - manager.start_time()) * 10.0) / 10.0}};
  body["adapter"] = Json{{"bluetooth", bluetooth ? ble::stack::radio_state_name(*bluetooth) : "unknown"},
                         {"probed", manager.bluetooth_probed()},
                         {"ble_error", error ? Json(*error) : Json(nullptr)}};
  body["devices"] = devices_json(manager);
  body["preferences"] = preferences_answer(manager);
  body["store"] = Json{{"pending_writes", backlog.pending_writes},
                       {"write_failures", metrics::registry().store_write_failures.value()},
                       {"error", backlog.error ? Json(*backlog.error) : Json(nullptr)}};
  body["stream"] = Json{{"clients", context.stream_clients()}};
  body["leases"] = std::move(leases);
  body["log"] = logging::recent_lines();
  return http::Response::json(body);
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the router's last request.
void register_metrics_routes(http::Router& router, ApiContext& context) {
  // Both read counters and copies from memory, on the I/O thread.
  router.add(
      "GET", "/metrics", [&context](const http::Request&) { return metrics_text(context); }, http::Blocking::never);
  router.add(
      "GET", "/api/diagnostics", [&context](const http::Request&) { return diagnostics(context); },
      http::Blocking::never);
}

}  // namespace tavrin::api

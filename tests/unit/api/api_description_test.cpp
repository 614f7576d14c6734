// The served API description against the routes the server has: every
// route described, every description served, and one version throughout.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "api/api_version.h"
#include "api/app.h"
#include "api/http/embedded_files.h"
#include "api/sim_routes.h"
#include "ride/ride_control.h"
#include "support/manager_fixture.h"

namespace tavrin::testing {
namespace {

// Parses the embedded file of exactly that name. A missing file is recorded as a test failure and
// read as an empty object, so the caller goes on and compares against nothing instead of crashing.
Json embedded_json(std::string_view name) {
  for (const auto& file : api::http::embedded_files())
    if (file.name == name) return Json::parse(file.body);
  ADD_FAILURE() << name << " is not embedded";
  return Json::object();
}

// "/api/devices/<device_id>" as the description writes it: "/api/devices/{device_id}".
std::string described_path(const std::string& pattern) {
  std::string out;
  // Maps character by character, so the parameter's name stays as it is and just the brackets
  // around it change.
  for (const char c : pattern) out += c == '<' ? '{' : c == '>' ? '}' : c;
  return out;
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What the description and the table disagree on, one line each, saying
// what to add or remove.
std::vector<std::string> disagreements(const std::vector<api::http::Router::Entry>& table, const Json& description) {
  // A path item may hold keys that are not operations, such as the marker read below; a key counts
  // as a method when it is in this set.
  static const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  // Both sides become sets of (path, lower-case method), so the order of routes does not matter
  // and the lines come out sorted by path, then method.
  std::set<std::pair<std::string, std::string>> served, described;
  for (const auto& route : table) served.emplace(described_path(route.pattern), lower(route.method));
  // Kept in a named variable because items() refers to the object while the loop runs. Without
  // "paths" the description counts as describing nothing.
  const Json paths = description.value("paths", Json::object());
  for (const auto& [path, item] : paths.items()) {
    // The browser libraries are answered by the HTTP server itself, before
    // any route is looked for.
    if (item.value("x-served-before-routing", false)) continue;
    for (const auto& [method, operation] : item.items())
      if (methods.contains(method)) described.emplace(path, method);
  }
  std::vector<std::string> out;
  for (const auto& [path, method] : served)
    if (!described.contains({path, method}))
      out.push_back("served but not described: " + method + " " + path +
                    " (add it under \"paths\" > \"" + path + "\" > \"" + method +
                    "\" in a file of src/api/description/openapi/)");
  for (const auto& [path, method] : described)
    if (!served.contains({path, method}))
      out.push_back("described but not served: " + method + " " + path);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

// The routes of a backend on the simulated radio: every route there is.
class ApiDescriptionTest : public ManagerTest {
 protected:
  // The order matters: the ride control is built on the manager, the context on both, and the
  // routes are registered with the context.
  void SetUp() override {
    ManagerTest::SetUp();
    start();
    ride.emplace(*manager);
    // The callback may do nothing, since these tests read the route table and never run a handler.
    context.emplace(api::ApiContext{*manager, [](const std::string&, const Json&) {}, *ride});
    api::register_routes(router, *context);
    api::register_sim_routes(router, *manager, radio);
  }
  // Lets go in the reverse of the order of SetUp: the context first, then the ride control, then
  // the manager under both.
  void TearDown() override {
    context.reset();
    ride.reset();
    manager.reset();
    ManagerTest::TearDown();
  }

  std::optional<ride::RideControl> ride;
  std::optional<api::ApiContext> context;
  api::http::Router router;
};

TEST_F(ApiDescriptionTest, EveryRouteIsDescribedAndEveryDescriptionServed) {
  const auto found = disagreements(router.table(), embedded_json("openapi.json"));
  EXPECT_TRUE(found.empty()) << "The router and src/api/description/openapi disagree:" << joined(found);
}

TEST_F(ApiDescriptionTest, TheCheckNamesWhatEachSideLacks) {
  // Works on copies with three changes: one route added to the table, one operation added to the
  // description and one taken out of it.
  auto table = router.table();
  auto description = embedded_json("openapi.json");
  table.push_back({"PUT", "/api/trainer/<device_id>/bell"});
  // The index operator creates the missing path and method on the way.
  description["paths"]["/api/devices/{device_id}/rename"]["post"] = Json::object();
  description["paths"]["/health"].erase("get");
  const auto found = disagreements(table, description);
  // Exactly these three lines also show that the unchanged remainder agrees. Undescribed routes
  // come first, "/api/..." before "/health", then unserved descriptions.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "served but not described: put /api/trainer/{device_id}/bell (add it under \"paths\" > "
                       "\"/api/trainer/{device_id}/bell\" > \"put\" in a file of src/api/description/openapi/)",
                       "served but not described: get /health (add it under \"paths\" > \"/health\" > \"get\" in a "
                       "file of src/api/description/openapi/)",
                       "described but not served: post /api/devices/{device_id}/rename",
                   }));
}

// Compares the version in each of the two embedded descriptions with the constant in the code, so
// a change to one alone fails here.
TEST(ApiVersion, BothDescriptionsCarryTheOneVersion) {
  EXPECT_EQ(embedded_json("openapi.json")["info"]["version"], std::string(api::API_VERSION));
  EXPECT_EQ(embedded_json("asyncapi.json")["info"]["version"], std::string(api::API_VERSION));
}

}  // namespace
}  // namespace tavrin::testing

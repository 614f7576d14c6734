// Device types and the names the API, the store and the logs give them.
#include "core/types/device_type.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

TEST(DeviceType, EachNameReadsBackAsItsType) {
  for (const DeviceKind kind : DEVICE_KINDS) {
    const DeviceType type(kind);
    const auto name = device_type_name(type);
    const auto parsed = parse_device_type(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, type) << name;
    EXPECT_EQ(parsed->kind(), kind) << name;
    EXPECT_EQ(fmt::format("{}", type), name);
  }
  EXPECT_EQ(device_type_name(DeviceType::trainer), "trainer");
  EXPECT_EQ(device_type_name(DeviceType::hrm), "hrm");
  EXPECT_EQ(device_type_name(DeviceType::csc), "csc");
  EXPECT_EQ(device_type_name(DeviceType::power), "power");
}

// The API passes any name through: an unknown one is kept as given, and
// only the empty name is no type.
TEST(DeviceType, AnUnknownNameIsKeptAsGiven) {
  for (const char* text : {"Trainer", "cadence", " hrm", "heart_rate_monitor"}) {
    const auto parsed = parse_device_type(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->kind(), std::nullopt) << text;
    EXPECT_EQ(device_type_name(*parsed), text);
    EXPECT_NE(*parsed, DeviceType::trainer);
  }
  EXPECT_EQ(parse_device_type(""), std::nullopt);
}

TEST(DeviceType, TypesOrderByName) {
  const std::set<DeviceType> types{DeviceType::trainer, *parse_device_type("cadence"), DeviceType::power,
                                   DeviceType::hrm, DeviceType::csc};
  std::vector<std::string> names;
  for (const auto& type : types) names.emplace_back(device_type_name(type));
  EXPECT_EQ(names, (std::vector<std::string>{"cadence", "csc", "hrm", "power", "trainer"}));
}

}  // namespace
}  // namespace tavrin::testing

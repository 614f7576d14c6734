// Device types and the names the API, the store and the logs give them.
#include "core/types/device_type.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

TEST(DeviceType, EachNameReadsBackAsItsType) {
  for (const DeviceType type : DEVICE_TYPES) {
    const auto name = device_type_name(type);
    EXPECT_EQ(parse_device_type(name), type) << name;
    EXPECT_EQ(fmt::format("{}", type), name);
  }
  EXPECT_EQ(device_type_name(DeviceType::trainer), "trainer");
  EXPECT_EQ(device_type_name(DeviceType::hrm), "hrm");
  EXPECT_EQ(device_type_name(DeviceType::csc), "csc");
  EXPECT_EQ(device_type_name(DeviceType::power), "power");
}

TEST(DeviceType, OtherTextIsNoType) {
  for (const char* text : {"", "Trainer", "treadmill", " hrm", "heart_rate_monitor"})
    EXPECT_EQ(parse_device_type(text), std::nullopt) << text;
}

}  // namespace
}  // namespace tavrin::testing

// What the silent-link watchdog decides: how long a device that keeps coming
// back hung waits, and which characteristic a quiet link is asked through.
#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/manager/silent_link.h"
#include "ble/stack/gatt_uuids.h"

namespace tavrin::testing {
namespace {

// Checks two decisions of the silent-link watchdog by calling them directly, with no manager,
// radio or loop. One turns a threshold and a count of recycles into a wait in seconds. The other
// looks at what a link offers and picks the characteristic to read, or none. Both are driven by
// tables, and the second gets a stub client that can answer only simple questions about itself.
struct WaitCase {
  double threshold_s;
  int recycles;
  double wait_s;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// WaitCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.threshold_s << " s, " << c.recycles << " recycles"; }

class RecycleWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(RecycleWait, GrowsWithRecyclesInARowAndNeverUndercutsTheThreshold) {
  const auto& row = GetParam();
  // Exact comparison of doubles works here because every value in the table, 2.5 included, has an
  // exact binary form.
  EXPECT_EQ(ble::manager::silent_link::recycle_wait_s(row.threshold_s, row.recycles), row.wait_s);
}

// The result is the larger of the threshold and a step chosen by the count: 30 s after one
// recycle, 60 after two, 300 from the third on. With a threshold of 45, one recycle gives 45
// because 30 is less, and two give 60. With 600, even three recycles leave the wait at 600. A
// count of 1000 stays at 300, so the steps do not grow without end.
INSTANTIATE_TEST_SUITE_P(Schedule, RecycleWait,
                         ::testing::Values(WaitCase{10, 0, 10}, WaitCase{10, 1, 30}, WaitCase{10, 2, 60},
                                           WaitCase{10, 3, 300}, WaitCase{10, 4, 300}, WaitCase{10, 1000, 300},
                                           WaitCase{4, 0, 4}, WaitCase{4, 1, 30}, WaitCase{45, 0, 45},
                                           WaitCase{45, 1, 45}, WaitCase{45, 2, 60}, WaitCase{600, 3, 600},
                                           WaitCase{2.5, 0, 2.5}));

// A link that offers the characteristics it is given and does nothing else.
class OfferingClient : public ble::stack::Client {
 public:
  explicit OfferingClient(std::vector<std::string> offered) : offered_(std::move(offered)) {}
  const std::string& address() const override { return address_; }
  // The operations that would use the link throw as soon as they are called, so a choice that
  // tried to talk to the device would fail the test.
  net::awaitable<void> connect() override { throw std::logic_error("not used"); }
  bool is_connected() const override { return true; }
  net::awaitable<void> disconnect() override { throw std::logic_error("not used"); }
  // Empty even when characteristics are offered, so the choice has to rest on
  // has_characteristic().
  std::vector<std::string> services() const override { return {}; }
  bool has_characteristic(const std::string& uuid) const override {
    // Compares the text exactly, so a UUID must be spelled the same way in the table and in the
    // question.
    return std::find(offered_.begin(), offered_.end(), uuid) != offered_.end();
  }
  net::awaitable<void> start_notify(std::string, ble::stack::NotifyHandler) override { throw std::logic_error("not used"); }
  net::awaitable<void> write(std::string, ble::stack::Bytes, bool) override { throw std::logic_error("not used"); }
  net::awaitable<ble::stack::Bytes> read(std::string) override { throw std::logic_error("not used"); }

 private:
  std::string address_ = "C0:FF:EE:00:00:01";
  std::vector<std::string> offered_;
};

struct QuestionCase {
  const char* what;
  std::vector<std::string> offered;
  // None when the link offers nothing suitable to read.
  std::optional<std::string> asked;
};

void PrintTo(const QuestionCase& c, std::ostream* os) { *os << c.what; }

class Question : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(Question, IsTheMeasurementServicesOwnReadFirstThenBatteryThenName) {
  const auto& row = GetParam();
  // The client is a temporary and is gone by the next line, so the answer must not refer to
  // anything inside it.
  const auto asked = ble::manager::silent_link::question_for(OfferingClient(row.offered));
  // Converted to an optional string so that both sides of the comparison have the same type and
  // the result owns its text.
  EXPECT_EQ(asked ? std::optional<std::string>(*asked) : std::nullopt, row.asked);
}

// The order in which characteristics are offered does not matter: the cadence sensor lists its
// battery first and is still asked for its feature. A power meter's feature goes before its sensor
// location, which is used when there is no feature. An FE-C trainer has no such read of its own
// here, so it falls back to battery, then name, and with neither there is no question.
INSTANTIATE_TEST_SUITE_P(
    Devices, Question,
    ::testing::Values(
        QuestionCase{"strap", {ble::stack::heart_rate::MEASUREMENT_UUID, ble::stack::heart_rate::BODY_SENSOR_LOCATION_UUID},
                     ble::stack::heart_rate::BODY_SENSOR_LOCATION_UUID},
        QuestionCase{"cadence sensor with a battery",
                     {ble::stack::battery::LEVEL_UUID, ble::stack::csc::MEASUREMENT_UUID, ble::stack::csc::FEATURE_UUID},
                     ble::stack::csc::FEATURE_UUID},
        QuestionCase{"power meter that tells only where it sits",
                     {ble::stack::cycling_power::MEASUREMENT_UUID, ble::stack::SENSOR_LOCATION_UUID},
                     ble::stack::SENSOR_LOCATION_UUID},
        QuestionCase{"power meter", {ble::stack::SENSOR_LOCATION_UUID, ble::stack::cycling_power::FEATURE_UUID},
                     ble::stack::cycling_power::FEATURE_UUID},
        QuestionCase{"FTMS trainer", {ble::stack::ftms::INDOOR_BIKE_DATA_UUID, ble::stack::ftms::FEATURE_UUID},
                     ble::stack::ftms::FEATURE_UUID},
        QuestionCase{"FE-C trainer with a battery and a name",
                     {ble::stack::fec::NOTIFY_UUID, ble::stack::generic_access::DEVICE_NAME_UUID, ble::stack::battery::LEVEL_UUID},
                     ble::stack::battery::LEVEL_UUID},
        QuestionCase{"FE-C trainer with a name", {ble::stack::fec::NOTIFY_UUID, ble::stack::generic_access::DEVICE_NAME_UUID},
                     ble::stack::generic_access::DEVICE_NAME_UUID},
        QuestionCase{"FE-C trainer", {ble::stack::fec::NOTIFY_UUID, ble::stack::fec::WRITE_UUID}, std::nullopt},
        QuestionCase{"nothing at all", {}, std::nullopt}));

}  // namespace
}  // namespace tavrin::testing

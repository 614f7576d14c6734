// The live stream under concurrency: request threads register the stream
// callback, read the cache and emit while the loop streams measurements to a
// real Socket.IO client. Also run under ThreadSanitizer.
#include "api/live_stream.h"

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "ride/ride_control.h"
#include "support/manager_fixture.h"
#include "support/web_client.h"

namespace tavrin::testing {
namespace {

const std::string TRAINER = ble::manager::BLEDeviceManager::FAKE_TRAINER_ID;
const std::string STREAM_EVENT = "device:" + TRAINER + ":measurements";

// One Socket.IO event as the client received it.
struct Received {
  std::string name;
  Json data;
};

class LiveStreamTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    start();
    ride.emplace(*manager);
    context.emplace(api::ApiContext{
        *manager, [this](const std::string& event, const Json& payload) { server.sockets().emit(event, payload); },
        *ride});
    ws = std::make_unique<WsClient>(ioc, server.port(), "/socket.io/?EIO=4&transport=websocket");
    ASSERT_TRUE(ws->read().starts_with("0{"));
    ws->send("40");
    ASSERT_TRUE(ws->read().starts_with("40{"));
  }
  void TearDown() override {
    // The stream callbacks emit into the server: the loop stops first,
    // once the ride layer has let go of it.
    context.reset();
    ride.reset();
    manager.reset();
    ManagerTest::TearDown();
  }

  // The next event (pings are skipped).
  Received next_event() {
    for (;;) {
      const auto frame = ws->read(std::chrono::seconds(10));
      if (!frame.starts_with("42")) continue;
      const auto packet = Json::parse(frame.substr(2));
      return {packet[0].get<std::string>(), packet[1]};
    }
  }

  net::io_context ioc;
  TestServer server;
  std::optional<ride::RideControl> ride;
  std::optional<api::ApiContext> context;
  std::unique_ptr<WsClient> ws;
  int ticks = 0;  // loop thread only
};

// Every measurement is first counted by a "tick" callback that emits its own
// event on the loop, then streamed: between two ticks the client must see
// at most one measurement, and exactly one once the registrations are done,
// however many request threads raced to register the stream.
TEST_F(LiveStreamTest, RacingRegistrationsStreamEachMeasurementOnceBesideRequestEmits) {
  manager->add_measurement_callback(TRAINER, callback([this](const Measurement&) {
    context->emit("tick", Json{{"n", ++ticks}});
  }));
  run<ble::manager::ListedDevice>([this] { return manager->add_fake_trainer(); });

  constexpr int threads = 4, updates = 50;
  std::latch go(threads);
  std::vector<std::thread> requests;
  for (int t = 0; t < threads; ++t)
    requests.emplace_back([&, t] {
      go.arrive_and_wait();
      api::_register_measurement_callback(*context, TRAINER);
      for (int i = 0; i < updates; ++i) {
        (void)manager->get_measurements(TRAINER);
        api::_register_measurement_callback(*context, TRAINER);
        context->emit("device_update", Json{{"t", t}, {"i", i}});
      }
    });

  std::vector<Received> events;
  std::vector<int> next_update(threads, 0);
  int updates_seen = 0;
  while (updates_seen < threads * updates) {
    events.push_back(next_event());
    const auto& [name, data] = events.back();
    if (name != "device_update") continue;
    ASSERT_EQ(data["i"], next_update[data["t"].get<int>()]) << "each thread's emits keep their order";
    ++next_update[data["t"].get<int>()];
    ++updates_seen;
  }
  for (auto& r : requests) r.join();
  const std::size_t registered = events.size();

  // A few more measurements with every registration in place.
  for (int more = 0; more < 5;)
    if (events.emplace_back(next_event()).name == "tick") ++more;

  // A tick's measurement was streamed with the callbacks of its moment: the
  // first tick past `registered` may still predate the last registration.
  int streamed_since_tick = 0;
  int ticks_past_registration = 0;
  for (std::size_t n = 0; n < events.size(); ++n) {
    const auto& [name, data] = events[n];
    if (name == STREAM_EVENT) {
      ++streamed_since_tick;
      EXPECT_LE(streamed_since_tick, 1) << "a measurement streamed twice, event " << n;
      EXPECT_FALSE(data.contains("speed") || data.contains("distance")) << data;
      EXPECT_TRUE(data.contains("power")) << data;
    } else if (name == "tick") {
      if (ticks_past_registration >= 2) {
        EXPECT_EQ(streamed_since_tick, 1) << "a measurement not streamed, event " << n;
      }
      if (n >= registered) ++ticks_past_registration;
      streamed_since_tick = 0;
    }
  }
  EXPECT_GE(ticks_past_registration, 5);
}

}  // namespace
}  // namespace tavrin::testing

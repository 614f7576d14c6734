/*
 * Drives the simulated FTMS and FE-C trainers through a client on a simulated radio and checks
 * both the bytes they send and the state they keep. A test connects, subscribes with `listen`,
 * then writes commands and waits for what comes back. Values from all of a test's subscriptions
 * land in one sink in order of arrival and are not cleared, so waits go by total count or by a
 * starting position. The road tests compare the power a trainer reports with `road_power_w` for
 * the same road, speed and mass. Changes to a trainer's rider are made on the loop, where the
 * trainer runs.
 */
#include "ble/stack/sim/fec_trainer.h"
#include "ble/stack/sim/ftms_trainer.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/record_sink.h"
#include "core/util/road_physics.h"
#include "support/sim_radio_fixture.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
namespace sim = tavrin::ble::stack::sim;
namespace fec = tavrin::ble::codec::fec;
namespace ftms = tavrin::ble::codec::ftms;
using tavrin::ble::stack::Bytes;

namespace {

class SimTrainersTest : public ::testing::Test, protected SimRadioFixture {
 protected:
  // The subscriptions hold a pointer to this object. The links are cut here, in the destructor's
  // body, because `heard_` is still alive at that point and is destroyed right after.
  ~SimTrainersTest() override { drop_all_links(); }

  // Subscribes to `characteristic` and keeps every value, in order.
  void listen(const std::shared_ptr<ble::stack::Client>& client, const std::string& characteristic) {
    run<void>([this, client, characteristic]() {
      return client->start_notify(characteristic, [this](std::span<const std::uint8_t> value) {
        // The span is only a view of the value, so the bytes are copied before they are kept.
        heard_.push(Bytes(value.begin(), value.end()));
      });
    });
  }
  std::vector<Bytes> heard() { return heard_.records(); }
  // Waits for `count` values in all.
  std::vector<Bytes> heard_at_least(std::size_t count) {
    // The outcome of the wait is not passed on: when time runs out the caller gets fewer values
    // than it asked for.
    heard_.wait_for(count);
    return heard();
  }

  // Shared by all subscriptions of a test, so values of different characteristics can lie mixed in
  // it.
  RecordSink<Bytes> heard_;
};

TEST_F(SimTrainersTest, BothTrainersAdvertiseTheirServiceUnderTheirName) {
  on_loop([this] { sim::add_default_peripherals(*radio_); });
  const auto heard = run<std::vector<ble::stack::Advertisement>>([this] { return radio_->discover(1.0); });
  // Gives a copy, or nothing if no advertisement has that name, which the assertion below catches
  // before the copies are used.
  auto find = [&](const std::string& name) -> std::optional<ble::stack::Advertisement> {
    for (const auto& a : heard)
      if (a.name == name) return a;
    return std::nullopt;
  };
  const auto ftms_trainer = find("Sim FTMS Trainer");
  const auto fec_trainer = find("Tacx Sim FE-C");
  ASSERT_TRUE(ftms_trainer && fec_trainer);
  EXPECT_EQ(ftms_trainer->service_uuids, (std::vector<std::string>{ble::stack::ftms::SERVICE_UUID}));
  EXPECT_EQ(fec_trainer->service_uuids, (std::vector<std::string>{ble::stack::fec::SERVICE_UUID}));
}

// The simulated FTMS trainer holds a central to the standard's rules, so a
// client that skips a step fails against it as it would against hardware.
TEST_F(SimTrainersTest, FtmsTrainerAnswersProceduresAsTheStandardSays) {
  auto trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:50:01", "Sim FTMS Trainer");
  auto client = connect(trainer);
  // Returns the error's text, or an empty string when the write was accepted.
  auto write = [&](const char* bytes) {
    return failure_of([&]() -> net::awaitable<void> {
      co_await client->write(ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes(bytes), true);
    });
  };
  EXPECT_EQ(write("00"), "Operation failed with ATT error: 0xfd") << "indications first";
  listen(client, ble::stack::ftms::CONTROL_POINT_UUID);

  // The rows build on each other, so their order matters. An answer is 80, the opcode it answers
  // and a result: 01 success, 02 not supported, 03 bad parameter, 05 no control. The spin down
  // answer adds two speeds in 0.01 km/h: 28 0A is 0x0A28 = 2600, or 26 km/h, and 48 0D is 3400, or
  // 34 km/h.
  const std::pair<const char*, const char*> exchanges[] = {
      {"05 C8 00", "80 05 05"},              // no control yet
      {"00", "80 00 01"},                    // Request Control
      {"05 C8 00", "80 05 01"},              // now permitted
      {"05 C8", "80 05 03"},                 // parameter cut short
      {"0C 10 27 00", "80 0C 02"},           // a procedure it does not offer
      {"13 01", "80 13 01 28 0A 48 0D"},     // spin down answers its speed window
      {"01", "80 01 01"},                    // Reset gives control up
      {"11 00 00 F4 01 04 33", "80 11 05"},  // so this is refused
  };
  std::size_t n = 0;
  for (const auto& [request, answer] : exchanges) {
    // A refused procedure is still an accepted write: the refusal comes in the indication and not
    // as an ATT error.
    EXPECT_EQ(write(request), "") << request;
    const auto answers = heard_at_least(++n);
    // Exactly n, so a request that was answered twice fails here.
    ASSERT_EQ(answers.size(), n) << request;
    EXPECT_EQ(to_hex(answers.back()), answer) << request;
  }
  EXPECT_FALSE(trainer->controlled());
  // The third row had set 200 W.
  EXPECT_FALSE(trainer->rider.erg_target_w) << "Reset clears the ERG target";
}

TEST_F(SimTrainersTest, FtmsTrainerRefusesAWriteWhileAProcedureIsUnanswered) {
  auto trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:50:02", "Sim FTMS Trainer");
  // Far longer than the test, so the first procedure stays unanswered while the second is written.
  trainer->response_delay_s = 1000;
  auto client = connect(trainer);
  listen(client, ble::stack::ftms::CONTROL_POINT_UUID);
  // Both writes run in one coroutine: the second goes out as soon as the first is accepted,
  // without waiting for an indication.
  const auto second = failure_of([&]() -> net::awaitable<void> {
    co_await client->write(ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("00"), true);
    co_await client->write(ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("07"), true);
  });
  EXPECT_EQ(second, "Operation failed with ATT error: 0xfe");
}

TEST_F(SimTrainersTest, FtmsTrainerPowerFollowsItsErgTarget) {
  auto trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:50:03", "Sim FTMS Trainer");
  auto client = connect(trainer);
  listen(client, ble::stack::ftms::INDOOR_BIKE_DATA_UUID);
  auto first = ble::codec::ftms::decode_indoor_bike_data(heard_at_least(1).front()).value();
  // The power of a rider who has no target.
  EXPECT_EQ(first.instantaneous_power, 150);
  on_loop([&] { trainer->rider.erg_target_w = 275; });
  // Counted after the target was changed, so the values heard up to here are left out of the wait.
  const std::size_t before = heard().size();
  const auto later = ble::codec::ftms::decode_indoor_bike_data(heard_at_least(before + 1).back()).value();
  EXPECT_EQ(later.instantaneous_power, 275);
  EXPECT_EQ(later.instantaneous_cadence, 90.0);
  // Distance and time must both be present, but it is enough that one of them has begun to count.
  EXPECT_GT(*later.total_distance + *later.elapsed_time, 0);
}

TEST_F(SimTrainersTest, FecTrainerSendsBothPagesEachRoundAndFollowsItsPages) {
  auto trainer = std::make_shared<sim::FecTrainer>("C0:FF:EE:00:51:01", "Tacx Sim FE-C");
  auto client = connect(trainer);
  listen(client, ble::stack::fec::NOTIFY_UUID);
  // The first two notifications make up one round: general data first, then the trainer's own
  // page.
  const auto first_round = heard_at_least(2);
  EXPECT_TRUE(ble::codec::fec::decode_general_fe_data(ble::codec::fec::decode_frame(first_round[0]).value().page));
  EXPECT_TRUE(ble::codec::fec::decode_specific_trainer_data(ble::codec::fec::decode_frame(first_round[1]).value().page));

  auto send = [&](const char* frame) {
    run<void>([&]() -> net::awaitable<void> { co_await client->write(ble::stack::fec::WRITE_UUID, hex_bytes(frame), true); });
  };
  // The last byte is the XOR of those before it, here 0A, so 0B breaks the frame. The power is 20
  // 03, 0x0320 = 800 quarter watts, or 200 W.
  send("A4 09 4F 05 31 FF FF FF FF FF 20 03 0B");  // target power 200 W, damaged: ignored
  EXPECT_FALSE(trainer->rider.erg_target_w);
  send("A4 09 4F 05 31 FF FF FF FF FF 20 03 0A");  // target power 200 W
  // The grade is 14 50, 0x5014 = 20500 hundredths with an offset of 200, so 205 - 200 = 5 %. The
  // Crr is 0x50 = 80 steps of 0.00005, or 0.004.
  send("A4 09 4F 05 33 FF FF FF FF 14 50 50 C0");  // grade 5 %, Crr 0.004
  EXPECT_EQ(trainer->track_resistance(), (ble::codec::fec::TrackResistance{5.0, 0.004}));
  // The damaged frame is not counted among the pages.
  EXPECT_EQ(trainer->pages_received().size(), 2u);

  // The track page has put the trainer into simulation, so the target is sent again to bring it
  // back to ERG.
  send("A4 09 4F 05 31 FF FF FF FF FF 20 03 0A");
  // The search starts after the values already heard. General data pages decode to nothing here
  // and are passed over.
  const auto at_target = heard_.wait_for_match(
      [](const Bytes& value) {
        const auto page = ble::codec::fec::decode_specific_trainer_data(ble::codec::fec::decode_frame(value).value().page);
        return page && page->instantaneous_power == 200;
      },
      heard().size());
  EXPECT_TRUE(at_target) << "the trainer's power never reached its ERG target";
}

// A real trainer forgets its controller and target with the link; the
// central has to set them again after a reconnect.
TEST_F(SimTrainersTest, ALostLinkTakesBothTrainersBackToFreeRide) {
  auto ftms_trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:50:04", "Sim FTMS Trainer");
  auto ftms_client = connect(ftms_trainer);
  listen(ftms_client, ble::stack::ftms::CONTROL_POINT_UUID);
  std::size_t answered = 0;
  for (const char* request : {"00", "07", "05 C8 00"}) {  // Request Control, Start, 200 W
    run<void>([&]() -> net::awaitable<void> {
      // Given a name first and then moved, so that no temporary lives across the `co_await`.
      Bytes value = hex_bytes(request);
      co_await ftms_client->write(ble::stack::ftms::CONTROL_POINT_UUID, std::move(value), true);
    });
    // The next write has to wait for this answer: a procedure started before it would be refused
    // with 0xfe.
    ASSERT_TRUE(heard_.wait_for(++answered)) << "one procedure at a time: " << request << " is answered first";
  }
  ASSERT_TRUE(ftms_trainer->controlled());
  ASSERT_EQ(ftms_trainer->rider.erg_target_w, 200.0);

  auto fec_trainer = std::make_shared<sim::FecTrainer>("C0:FF:EE:00:51:03", "Tacx Sim FE-C");
  auto fec_client = connect(fec_trainer);
  run<void>([&]() -> net::awaitable<void> {
    co_await fec_client->write(ble::stack::fec::WRITE_UUID, hex_bytes("A4 09 4F 05 31 FF FF FF FF FF 20 03 0A"), true);
  });
  // FE-C has no step for taking control, so a single frame is enough to set the target.
  ASSERT_EQ(fec_trainer->rider.erg_target_w, 200.0);

  // Cuts both links at once, after the assertions above have shown that there was something to
  // forget.
  drop_all_links();
  EXPECT_FALSE(ftms_trainer->controlled());
  EXPECT_FALSE(ftms_trainer->rider.erg_target_w);
  EXPECT_FALSE(fec_trainer->rider.erg_target_w);
  // This one goes back to zero, while the track resistance becomes absent.
  EXPECT_EQ(fec_trainer->basic_resistance(), 0.0);
  EXPECT_FALSE(fec_trainer->track_resistance());
}

// ---------------------------------------------------------------- Riding by the road

// In simulation mode a trainer's power is what the road takes at the
// rider's speed; each field it was given reaches the road in its units.
class SimTrainerRoadTest : public SimTrainersTest {
 protected:
  // Writes `value` and waits for the write to complete.
  void write(const std::shared_ptr<ble::stack::Client>& client, const std::string& characteristic, Bytes value) {
    // Completion means that the trainer took the write, not that it has sent its indication.
    run<void>([&]() -> net::awaitable<void> { co_await client->write(characteristic, std::move(value), true); });
  }
  void send_page(const std::shared_ptr<ble::stack::Client>& client, const fec::Page& page) {
    // Wraps the page in a full frame, as the trainer expects on its write characteristic.
    write(client, ble::stack::fec::WRITE_UUID, ble::codec::fec::encode_frame({ble::codec::fec::ACKNOWLEDGED_DATA, ble::codec::fec::CHANNEL, page}));
  }
  // The power of the second value of `kind` heard from now on: the first
  // may have been made before the last command.
  template <typename Decode>
  double power_from_now(Decode decode) {
    // Values heard so far are skipped. After the first match the mark moves to the end again, so
    // the value returned was heard after that match.
    std::size_t skip = heard().size();
    for (int i = 0; i < 2; ++i) {
      const auto value = heard_.wait_for_match([&](const Bytes& v) { return decode(v).has_value(); }, skip);
      if (!value) {
        ADD_FAILURE() << "no value came";
        // Outside the tolerance for any expected power, which is never negative here.
        return -1;
      }
      skip = heard().size();
      if (i == 1) return *decode(*value);
    }
    return -1;
  }
  // Frames that do not decode and pages of another kind give nothing, so the wait passes over
  // them.
  double fec_power() {
    return power_from_now([](const Bytes& v) -> std::optional<double> {
      const auto frame = ble::codec::fec::decode_frame(v);
      if (!frame) return std::nullopt;
      const auto page = ble::codec::fec::decode_specific_trainer_data(frame->page);
      if (!page) return std::nullopt;
      return static_cast<double>(*page->instantaneous_power);
    });
  }
  double ftms_power() {
    return power_from_now([](const Bytes& v) -> std::optional<double> {
      // Answers and bike data share one sink, so the answers are sorted out by their first byte
      // before anything is decoded.
      if (v.size() < 3 || v[0] == 0x80) return std::nullopt;  // a control point answer
      const auto data = ble::codec::ftms::decode_indoor_bike_data(v);
      if (!data || !data->instantaneous_power) return std::nullopt;
      return static_cast<double>(*data->instantaneous_power);
    });
  }
  // Within 3 %, and never further off than the whole watts sent.
  static void expect_power(double got, double expected, const std::string& what) {
    // At 200 W the 3 % allow 6 W. At 10 W they would allow 0.3 W, less than the rounding to whole
    // watts can take, so 0.5 W applies.
    EXPECT_NEAR(got, expected, std::max(0.5, expected * 0.03)) << what;
  }
};

// The same road twice: `parameters` as the controller sends it, in whole steps, and `road` in the
// units `road_power_w` takes. A scaling error in the trainer makes the two disagree.
struct FtmsRoadCase {
  const char* name;
  double speed_kmh;
  ftms::SimulationParameters parameters;  // wind 0.001 m/s, grade 0.01 %, Crr 0.0001, Cw 0.01 kg/m
  Road road;
};

// In the climb, 400 steps are 4.00 %, 4 are a Crr of 0.0004 and 51 are 0.51 kg/m. A head wind is
// positive, so 4000 is 4.0 m/s and the tail wind of -3000 is -3.0 m/s.
const FtmsRoadCase FTMS_ROADS[] = {
    {"flat, as the controller sends a slope", 30.0, {0, 0, 4, 51}, {0.0, 0.0004, 0.51, 0.0}},
    {"a 4 % climb", 20.0, {0, 400, 4, 51}, {4.0, 0.0004, 0.51, 0.0}},
    {"the same climb on rough tarmac", 20.0, {0, 400, 60, 51}, {4.0, 0.006, 0.51, 0.0}},
    {"a head wind of 4 m/s", 30.0, {4000, 0, 40, 51}, {0.0, 0.004, 0.51, 4.0}},
    {"a tail wind, a small rider", 30.0, {-3000, 150, 40, 30}, {1.5, 0.004, 0.30, -3.0}},
    {"a descent the rider still pedals", 40.0, {0, -200, 40, 40}, {-2.0, 0.004, 0.40, 0.0}},
    {"a descent steep enough to coast", 40.0, {0, -1000, 40, 40}, {-10.0, 0.004, 0.40, 0.0}},
};

TEST_F(SimTrainerRoadTest, FtmsTrainerInSimulationPowersTheRoadAtTheRidersSpeed) {
  auto trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:52:01", "Sim FTMS Trainer");
  // The writes below do not wait for their answers. With a delay, the next one could meet an
  // unanswered procedure and be refused.
  trainer->response_delay_s = 0;
  auto client = connect(trainer);
  listen(client, ble::stack::ftms::CONTROL_POINT_UUID);
  listen(client, ble::stack::ftms::INDOOR_BIKE_DATA_UUID);
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("00"));
  EXPECT_EQ(ftms_power(), 150.0) << "free ride before any target";

  for (const auto& c : FTMS_ROADS) {
    // The speed is set before the road, so the value measured afterwards has both.
    on_loop([&] { trainer->rider.scripted_speed_kmh = c.speed_kmh; });
    write(client, ble::stack::ftms::CONTROL_POINT_UUID, ble::codec::ftms::encode_indoor_bike_simulation_parameters(c.parameters));
    // The road may push the rider, as on the descent of 10 %, where the formula turns negative; a
    // trainer then reports 0 W. Dividing by 3.6 turns km/h into m/s.
    const double expected = std::max(0.0, road_power_w(c.speed_kmh / 3.6, STANDARD_TOTAL_MASS_KG, c.road));
    expect_power(ftms_power(), expected, c.name);
  }

  // ERG holds its target whatever the road; resistance rides free.
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("05 C8 00"));
  EXPECT_EQ(ftms_power(), 200.0);
  // A climb of 5 % first, so that the return to 150 W shows that the resistance command ended the
  // simulation.
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 500, 40, 51}));
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("04 7D"));
  EXPECT_EQ(ftms_power(), 150.0);
}

TEST_F(SimTrainerRoadTest, WithoutAScriptedSpeedTheCadenceSetsItInTheFixedGear) {
  auto trainer = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:52:02", "Sim FTMS Trainer");
  trainer->response_delay_s = 0;
  auto client = connect(trainer);
  listen(client, ble::stack::ftms::CONTROL_POINT_UUID);
  listen(client, ble::stack::ftms::INDOOR_BIKE_DATA_UUID);
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, hex_bytes("00"));
  write(client, ble::stack::ftms::CONTROL_POINT_UUID, ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 300, 40, 51}));
  for (const double cadence : {90.0, 60.0, 20.0}) {
    on_loop([&] { trainer->rider.cadence_rpm = cadence; });
    // 50 × 17 on a 2.096 m wheel.
    const double kmh = cadence / 60.0 * 50.0 / 17.0 * 2.096 * 3.6;
    expect_power(ftms_power(), road_power_w(kmh / 3.6, STANDARD_TOTAL_MASS_KG, {3.0, 0.004, 0.51, 0.0}),
                 std::to_string(cadence) + " rpm");
    // Nothing is written inside the loop, so the latest value is bike data and not an answer of
    // the control point.
    const auto data = ble::codec::ftms::decode_indoor_bike_data(heard().back()).value();
    // Speed is sent in steps of 0.01 km/h, which is the tolerance here.
    EXPECT_NEAR(*data.instantaneous_speed, kmh, 0.01);
    EXPECT_EQ(data.instantaneous_cadence, cadence);
  }
}

// A rider and a track as sent to the trainer, with the total mass it must arrive at.
struct FecRoadCase {
  const char* name;
  fec::UserConfiguration user;
  fec::TrackResistance track;
  double mass_kg;
};

// The mass is rider plus bike: 55 + 7 = 62 kg. With no bike given the standard one adds 10 kg, so
// 95 becomes 105, and an empty configuration falls back to the standard total. Each full
// configuration meets two surfaces, so mass and Crr are tested apart.
const FecRoadCase FEC_ROADS[] = {
    {"a light rider, smooth tyres", {55.0, 7.0, 0.7, 3.0}, {5.0, 0.0033}, 62.0},
    {"a light rider, rough road", {55.0, 7.0, 0.7, 3.0}, {5.0, 0.006}, 62.0},
    {"a middling rider, smooth tyres", {78.5, 9.5, {}, {}}, {5.0, 0.0033}, 88.0},
    {"a middling rider, rough road", {78.5, 9.5, {}, {}}, {5.0, 0.006}, 88.0},
    {"a heavy rider, smooth tyres", {110.0, 14.0, 0.7, 2.0}, {5.0, 0.0033}, 124.0},
    {"a heavy rider, rough road", {110.0, 14.0, 0.7, 2.0}, {5.0, 0.006}, 124.0},
    {"a rider who gave no bike: the standard bike", {95.0, {}, {}, {}}, {5.0, 0.0033}, 105.0},
    {"nobody said: the standard rider and bike", {}, {5.0, 0.0033}, STANDARD_TOTAL_MASS_KG},
};

TEST_F(SimTrainerRoadTest, FecTrainerInSimulationPowersTheRoadForTheConfiguredMasses) {
  auto trainer = std::make_shared<sim::FecTrainer>("C0:FF:EE:00:53:01", "Tacx Sim FE-C");
  auto client = connect(trainer);
  listen(client, ble::stack::fec::NOTIFY_UUID);
  constexpr double kmh = 20.0;
  on_loop([&] { trainer->rider.scripted_speed_kmh = kmh; });
  for (const auto& c : FEC_ROADS) {
    send_page(client, ble::codec::fec::encode_user_configuration(c.user));
    send_page(client, ble::codec::fec::encode_track_resistance(c.track));
    // The expected side goes through the encoder and decoder as well, so it carries the same
    // rounding as what the trainer received.
    EXPECT_EQ(trainer->user_configuration(), ble::codec::fec::decode_user_configuration(ble::codec::fec::encode_user_configuration(c.user)).as_optional());
    // No wind page has been sent yet, so the air is the default: 0.51 kg/m and no wind.
    expect_power(fec_power(), road_power_w(kmh / 3.6, c.mass_kg, {c.track.grade, c.track.crr, 0.51, 0.0}), c.name);
  }

  // Wind and drafting change the air, the masses stay.
  send_page(client, ble::codec::fec::encode_user_configuration({70.0, 8.0, {}, {}}));
  // Drafting scales the air's resistance, 0.40 × 0.5 = 0.20 kg/m, and the wind of 10 km/h is 2.78
  // m/s. The track still comes from the last row above, and the mass is now 70 + 8 = 78 kg.
  send_page(client, ble::codec::fec::encode_wind_resistance({0.40, 10.0, 0.5}));
  expect_power(fec_power(), road_power_w(kmh / 3.6, 78.0, {5.0, 0.0033, 0.20, 10.0 / 3.6}), "head wind, drafting");

  // A target power takes it out of simulation; a new track brings it back.
  send_page(client, ble::codec::fec::encode_target_power(180));
  EXPECT_EQ(fec_power(), 180.0);
  // Sent during ERG: the new mass of 100 kg is kept but has no effect until the trainer is back in
  // simulation.
  send_page(client, ble::codec::fec::encode_user_configuration({90.0, 10.0, {}, {}}));
  EXPECT_EQ(fec_power(), 180.0) << "a user configuration changes no mode";
  send_page(client, ble::codec::fec::encode_track_resistance({2.0, 0.004}));
  // The new track replaces grade and Crr only; the wind and drafting sent before ERG still count.
  expect_power(fec_power(), road_power_w(kmh / 3.6, 100.0, {2.0, 0.004, 0.20, 10.0 / 3.6}), "back in simulation");

  // The link takes the user with it: the central tells the trainer again.
  drop_all_links();
  EXPECT_FALSE(trainer->user_configuration());
  EXPECT_FALSE(trainer->rider.road);
  EXPECT_EQ(trainer->rider.total_mass_kg, STANDARD_TOTAL_MASS_KG);
}

TEST_F(SimTrainersTest, APeripheralKeepsOnlyItsLatestWrites) {
  auto trainer = std::make_shared<sim::FecTrainer>("C0:FF:EE:00:51:02", "Tacx Sim FE-C");
  auto client = connect(trainer);
  // Ten more than are kept, so the first ten must be gone.
  const std::size_t sent = sim::Peripheral::MAX_KEPT_WRITES + 10;
  run<void>([&]() -> net::awaitable<void> {
    for (std::size_t i = 0; i < sent; ++i) {
      // Each write carries its own number, cut to one byte, which shows below which ones were
      // kept. A single byte is no valid FE-C frame, yet it is recorded like any other write.
      Bytes value(1, static_cast<std::uint8_t>(i));  // named: the co_await rule in core/runtime/settle.h
      co_await client->write(ble::stack::fec::WRITE_UUID, std::move(value), true);
    }
  });
  const auto& writes = trainer->writes();
  ASSERT_EQ(writes.size(), sim::Peripheral::MAX_KEPT_WRITES);
  // Writes 0 to 9 were dropped, so the oldest one left is number 10.
  EXPECT_EQ(writes.front().value, Bytes(1, 10));
  EXPECT_EQ(writes.back().value, Bytes(1, static_cast<std::uint8_t>(sent - 1)));
}

}  // namespace

/*
 * Checks the FTMS codec and client. The first half compares bytes with values for bike data,
 * control point requests and responses, ranges and features, and encodes many of them back to the
 * same text. The second half runs FtmsClient against a simulated trainer and looks at how control
 * point procedures behave: one at a time, each matched to its own answer, each with a bounded
 * wait. Those tests call handshake first, because the trainer refuses control point writes until
 * indications are enabled; settings of the trainer such as refuse, unanswered and response_delay_s
 * then produce the failures.
 */
#include "ble/codec/ftms_codec.h"

#include <gtest/gtest.h>

#include "ble/protocols/ftms.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "support/hex.h"
#include "support/refusals.h"
#include "support/scripted_peripheral.h"
#include "support/sim_radio_fixture.h"

using namespace tavrin;
using namespace tavrin::ble::protocols::ftms;
using namespace tavrin::testing;
namespace sim = tavrin::ble::stack::sim;

namespace {

// ---------------------------------------------------------------- Indoor Bike Data

struct BikeDataCase {
  // Also becomes the suffix of the generated test's name, so it must be unique and made of
  // letters, digits or underscores only, as GoogleTest requires.
  const char* name;
  const char* bytes;
  // Fields left out of a row are expected to be absent, not zero. A real zero, such as an average
  // power of 0, is therefore written out.
  ble::codec::ftms::IndoorBikeData expected;
  bool canonical = true;  // laid out as the standard has it, so it re-encodes to the same bytes
};

// Real notifications (Elite Direto XR, Zwift Hub, Bowflex C7, Yesoul S3,
// Stages SB20, Matrix and Life Fitness consoles).
const BikeDataCase bike_data_cases[] = {
    {"DiretoSpeedCadenceDistancePowerElapsed", "54 08 B9 06 7A 00 C1 00 00 AF 00 3E 00",
     {.instantaneous_speed = 17.21, .instantaneous_cadence = 61.0, .total_distance = 193, .instantaneous_power = 175,
      .elapsed_time = 62}},
    {"DiretoDistanceIsTwentyFourBits", "54 08 55 07 9C 00 DE 00 00 3B 00 2C 00",
     {.instantaneous_speed = 18.77, .instantaneous_cadence = 78.0, .total_distance = 222, .instantaneous_power = 59,
      .elapsed_time = 44}},
    {"ZwiftHubResistanceIsTwoBytes", "64 02 CB 09 8E 00 14 00 75 00 4F",
     {.instantaneous_speed = 25.07, .instantaneous_cadence = 71.0, .resistance_level = 20, .instantaneous_power = 117,
      .heart_rate = 79}},
    {"ZwiftHubAverageSpeedComesBeforeCadence", "FE 02 B7 09 81 08 88 00 8A 00 24 00 00 14 00 9F 00 80 00 56",
     {.instantaneous_speed = 24.87, .average_speed = 21.77, .instantaneous_cadence = 68.0, .average_cadence = 69.0,
      .total_distance = 36, .resistance_level = 20, .instantaneous_power = 159, .average_power = 128,
      .heart_rate = 86}},
    {"BowflexEnergyAndElapsedTime", "FE 09 7D 04 00 00 34 00 00 00 0D 03 00 1A 00 0F 00 00 00 0A 00 42 00 01 77 00",
     {.instantaneous_speed = 11.49, .average_speed = 0.0, .instantaneous_cadence = 26.0, .average_cadence = 0.0,
      .total_distance = 781, .resistance_level = 26, .instantaneous_power = 15, .average_power = 0,
      .total_energy = 10, .energy_per_hour = 66, .energy_per_minute = 1, .elapsed_time = 119}},
    {"YesoulMoreDataPartHasNoSpeedAndEnergyNotAvailable", "F5 01 88 00 F6 00 00 35 00 6B 00 47 00 04 00 FF FF FF",
     {.instantaneous_cadence = 68.0, .total_distance = 246, .resistance_level = 53, .instantaneous_power = 107,
      .average_power = 71, .total_energy = 4}},
    {"StagesFirstPartDistanceOnly", "11 00 B5 03 00", {.total_distance = 949}},
    {"StagesSecondPartCadenceAndPower", "C5 00 E0 00 23 03 00 00",
     {.instantaneous_cadence = 112.0, .instantaneous_power = 803, .average_power = 0}},
    {"StagesLastPartSpeedOnly", "00 00 E9 0D", {.instantaneous_speed = 35.61}},
    {"SignedPowerBelowZero", "44 00 CA 0C A0 00 D6 FF",
     {.instantaneous_speed = 32.74, .instantaneous_cadence = 80.0, .instantaneous_power = -42}},
    {"MetabolicEquivalentAndRemainingTime", "00 14 10 27 23 2C 01",
     {.instantaneous_speed = 100.0, .metabolic_equivalent = 3.5, .remaining_time = 300}},
    // Announces energy, MET and times but ends after average power.
    {"MatrixConsoleCutShortKeepsTheWholeFields", "FE 1D 83 0C 33 0C 86 00 80 00 C1 09 00 0D 00 A2 00 9D 00 36",
     {.instantaneous_speed = 32.03, .average_speed = 31.23, .instantaneous_cadence = 67.0, .average_cadence = 64.0,
      .total_distance = 2497, .resistance_level = 13, .instantaneous_power = 162, .average_power = 157},
     false},
    // Two bytes more than its flags announce: the extra ones are ignored.
    {"LifeFitnessTrailingBytesIgnored", "FA 0B 32 0C 89 09 C6 00 7C 00 C4 01 00 0D 00 CE 00 70 00 0A 00 FF FF FF 53 44 00",
     {.instantaneous_speed = 31.22, .average_speed = 24.41, .average_cadence = 99.0, .total_distance = 12845180,
      .resistance_level = 1, .instantaneous_power = 13, .average_power = 206, .total_energy = 112,
      .energy_per_hour = 10, .heart_rate = 255, .elapsed_time = 21503},
     false},
};

class IndoorBikeDataDecoding : public ::testing::TestWithParam<BikeDataCase> {};

TEST_P(IndoorBikeDataDecoding, GivesTheFieldsTheFlagsAnnounce) {
  // The first two bytes are little-endian flags that say which fields follow. For 54 08 they are
  // 0x0854, bits 2, 4, 6 and 11: cadence, distance, power and elapsed time. Speed works the other
  // way round and is present when bit 0 is clear. So B9 06 is 1721, or 17.21 km/h, 7A 00 is 122
  // half revolutions, or 61 rpm, and C1 00 00 is a three-byte distance of 193 m.
  const auto decoded = ble::codec::ftms::decode_indoor_bike_data(hex_bytes(GetParam().bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, GetParam().expected);
}

// A value cut anywhere keeps exactly the whole fields before the cut and
// never reads past the end.
TEST_P(IndoorBikeDataDecoding, EveryTruncationKeepsOnlyWholeFields) {
  const auto bytes = hex_bytes(GetParam().bytes);
  const auto full = *ble::codec::ftms::decode_indoor_bike_data(bytes);
  // A field may be gone after the cut, but if it is there it must equal the full reading. It is
  // generic because the fields hold both integers and doubles.
  auto same_or_absent = [](const auto& part, const auto& whole) { return !part || part == whole; };
  // With the first row cut to 54 08 B9, half of the speed has arrived. It must be left out, since
  // reading the lone 0xB9 would give 1.85 km/h instead of 17.21.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto part = ble::codec::ftms::decode_indoor_bike_data(std::span(bytes).first(n));
    // Without both flag bytes nothing is known about the layout, so there is no result at all.
    // From two bytes on there is one, even if no field is whole yet.
    if (n < 2) {
      EXPECT_FALSE(part) << n;
      continue;
    }
    ASSERT_TRUE(part) << n;
    EXPECT_TRUE(same_or_absent(part->instantaneous_speed, full.instantaneous_speed) &&
                same_or_absent(part->instantaneous_cadence, full.instantaneous_cadence) &&
                same_or_absent(part->total_distance, full.total_distance) &&
                same_or_absent(part->instantaneous_power, full.instantaneous_power) &&
                same_or_absent(part->total_energy, full.total_energy) &&
                same_or_absent(part->heart_rate, full.heart_rate) &&
                same_or_absent(part->elapsed_time, full.elapsed_time))
        << "cut at " << n;
  }
}

// Each row is run through both TEST_P bodies, and the lambda names the tests after the row instead
// of numbering them.
INSTANTIATE_TEST_SUITE_P(Captures, IndoorBikeDataDecoding, ::testing::ValuesIn(bike_data_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the simulated trainer sends must be what real trainers send.
TEST(IndoorBikeDataEncoding, GivesBackTheBytesOfRealTrainers) {
  for (const auto& c : bike_data_cases) {
    // The two rows left out cannot be reproduced from their values: in one the flags announce
    // fields that never came, and in the other there are bytes that decoding ignores.
    if (c.canonical) {
      EXPECT_EQ(to_hex(encode_indoor_bike_data(c.expected)), c.bytes) << c.name;
    }
  }
}

// ---------------------------------------------------------------- Control point

struct EncodeCase {
  const char* name;
  // Filled by calling the encoder while the table is built, so a refused value would end the test
  // before the first comparison.
  ble::codec::ftms::Bytes bytes;
  const char* expected;
};

TEST(ControlPointEncoding, MatchesTheStandardsByteLayouts) {
  // The numbers are already in the units of the wire: tenths of a percent for inclination, tenths
  // for resistance. Negative values go as 16-bit two's complement, low byte first, so -5 is
  // 0xFFFB, sent as FB FF, and -25 is E7 FF. The simulation parameters are wind speed in 0.001
  // m/s, grade in 0.01 %, rolling resistance in 0.0001 and wind coefficient in 0.01: 500 is F4 01,
  // 40 is 28 and 51 is 33.
  const EncodeCase cases[] = {
      {"request control", encode_procedure(ble::codec::ftms::OpCode::request_control), "00"},
      {"reset", encode_procedure(ble::codec::ftms::OpCode::reset), "01"},
      {"start", encode_procedure(ble::codec::ftms::OpCode::start_or_resume), "07"},
      {"ERG 200 W", ble::codec::ftms::encode_set_target_power(200), "05 C8 00"},
      {"ERG -5 W", ble::codec::ftms::encode_set_target_power(-5), "05 FB FF"},
      {"incline -2.5 %", ble::codec::ftms::encode_set_target_inclination(-25), "03 E7 FF"},
      {"resistance 12.5", ble::codec::ftms::encode_set_target_resistance_level(125), "04 7D"},
      {"stop", encode_stop_or_pause(ble::codec::ftms::StopOrPause::stop), "08 01"},
      {"pause", encode_stop_or_pause(ble::codec::ftms::StopOrPause::pause), "08 02"},
      {"spin down start", encode_spin_down_control(ble::codec::ftms::SpinDown::start), "13 01"},
      {"grade 5 %, Crr 0.0040, Cw 0.51", ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 500, 40, 51}),
       "11 00 00 F4 01 28 33"},
      {"grade 5 %, Crr 0.0004", ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 500, 4, 51}), "11 00 00 F4 01 04 33"},
      {"grade -1.69 %", ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, -169, 40, 51}), "11 00 00 57 FF 28 33"},
      {"headwind 1 m/s", ble::codec::ftms::encode_indoor_bike_simulation_parameters({1000, 0, 4, 51}), "11 E8 03 00 00 04 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.name;
}

TEST(ControlPointEncoding, RefusesValuesTheFieldCannotCarry) {
  // The limits are those of the field itself, two signed bytes or one unsigned byte. Cut to size
  // instead of refused, the values would turn into something quite different: resistance 256 into
  // 0, power 32768 into -32768, and a grade of 50000 into -15536, which is a descent of 155 %. The
  // messages quote the raw units, as the caller passed them.
  const Refusal cases[] = {
      {[] { ble::codec::ftms::encode_set_target_power(32768); }, "Set Target Power takes -32768 W to 32767 W, not 32768 W"},
      {[] { ble::codec::ftms::encode_set_target_resistance_level(256); }, "Set Target Resistance Level takes 0 to 255, not 256"},
      {[] { ble::codec::ftms::encode_set_target_resistance_level(-1); }, "Set Target Resistance Level takes 0 to 255, not -1"},
      {[] { ble::codec::ftms::encode_set_target_inclination(-40000); }, "Set Target Inclination (0.1 %) takes -32768 to 32767, not -40000"},
      {[] { ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 50000, 4, 51}); },
       "Grade (0.01 %) takes -32768 to 32767, not 50000"},
      {[] { ble::codec::ftms::encode_indoor_bike_simulation_parameters({0, 0, 256, 51}); },
       "Rolling resistance (0.0001) takes 0 to 255, not 256"},
  };
  expect_refusals(cases);
}

TEST(ControlPointRequests, ReadAsTheTrainerReadsThem) {
  // For a known op code the length must fit exactly, so both a short parameter and a surplus byte
  // are refused. An unknown op code is still returned, which lets the trainer answer that it does
  // not support it. Integers stay in wire units: E7 FF gives -25, not -2.5.
  const std::pair<const char*, std::optional<ble::codec::ftms::ControlPointRequest>> cases[] = {
      {"00", ble::codec::ftms::ControlPointRequest{0x00, std::nullopt, std::nullopt}},
      {"05 C8 00", ble::codec::ftms::ControlPointRequest{0x05, 200, std::nullopt}},
      {"03 E7 FF", ble::codec::ftms::ControlPointRequest{0x03, -25, std::nullopt}},
      {"11 00 00 57 FF 28 33", ble::codec::ftms::ControlPointRequest{0x11, std::nullopt, ble::codec::ftms::SimulationParameters{0, -169, 40, 51}}},
      {"16 01 02", ble::codec::ftms::ControlPointRequest{0x16, std::nullopt, std::nullopt}},  // unknown op: parameter unread
      {"05 C8", std::nullopt},                                                // parameter too short
      {"07 00", std::nullopt},                                                // parameter where none belongs
      {"80 05 01", std::nullopt},                                             // a response, not a request
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::ftms::decode_control_point_request(hex_bytes(bytes)).as_optional(), expected) << bytes;
}

TEST(ControlPointResponses, ReadFromRealIndications) {
  // A response is 0x80, the op code it answers and a result code, followed by whatever parameters
  // the procedure returns; fewer than three bytes are refused. The result is not judged here: 80
  // 05 05 is a refusal by the trainer, yet it decodes like a success.
  const std::pair<const char*, std::optional<ble::codec::ftms::ControlPointResponse>> cases[] = {
      {"80 00 01", ble::codec::ftms::ControlPointResponse{0x00, 0x01, {}}},
      {"80 11 01", ble::codec::ftms::ControlPointResponse{0x11, 0x01, {}}},
      {"80 13 01 28 0A 48 0D", ble::codec::ftms::ControlPointResponse{0x13, 0x01, hex_bytes("28 0A 48 0D")}},
      {"80 05 05", ble::codec::ftms::ControlPointResponse{0x05, 0x05, {}}},
      {"02", std::nullopt},  // a trainer's short answer to an unsupported op code
      {"81 00 01", std::nullopt},
      {"80 00", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::ftms::decode_control_point_response(hex_bytes(bytes)).as_optional(), expected) << bytes;
}

// ---------------------------------------------------------------- Reads

TEST(RangeAndFeatureReads, DecodeRealValues) {
  // Minimum, maximum and step follow each other as 16-bit values: 20 03 is 0x0320 = 800 W. Without
  // the step, as in the next check, the whole range is refused.
  EXPECT_EQ(ble::codec::ftms::decode_supported_power_range(hex_bytes("00 00 20 03 01 00")).as_optional(), (ble::codec::ftms::PowerRange{0, 800, 1}));
  EXPECT_EQ(ble::codec::ftms::decode_supported_power_range(hex_bytes("00 00 20 03")).as_optional(), std::nullopt);
  // Resistance counts in tenths, so E8 03 is 1000 and means 100.0.
  EXPECT_EQ(ble::codec::ftms::decode_supported_resistance_level_range(hex_bytes("00 00 E8 03 01 00")).as_optional(),
            (ble::codec::ftms::ResistanceRange{0.0, 100.0, 0.1}));
  EXPECT_EQ(ble::codec::ftms::decode_supported_resistance_level_range(hex_bytes("00 00 64 00 01 00")).as_optional(),
            (ble::codec::ftms::ResistanceRange{0.0, 10.0, 0.1}));
  // Three bytes are accepted as the short form with one byte per value: 64 is 100, or 10.0, the
  // same range as the six-byte value just before. The length alone tells the two forms apart, so
  // two bytes fit neither.
  EXPECT_EQ(ble::codec::ftms::decode_supported_resistance_level_range(hex_bytes("00 64 01")).as_optional(),
            (ble::codec::ftms::ResistanceRange{0.0, 10.0, 0.1}));
  EXPECT_EQ(ble::codec::ftms::decode_supported_resistance_level_range(hex_bytes("00 64")).as_optional(), std::nullopt);
  // Two little-endian 32-bit words, the machine's features first and the settable targets second:
  // 0C A0 00 00 is 0x0000A00C. Both words must be whole.
  EXPECT_EQ(ble::codec::ftms::decode_fitness_machine_feature(hex_bytes("82 40 00 00 0C A0 00 00")).as_optional(),
            (ble::codec::ftms::Features{0x4082, 0xA00C}));
  EXPECT_EQ(ble::codec::ftms::decode_fitness_machine_feature(hex_bytes("82 40 00 00 0C A0 00")).as_optional(), std::nullopt);
}

TEST(RangeAndFeatureReads, TargetSettingBitsOfRealTrainers) {
  using T = ble::codec::ftms::TargetSetting;
  struct Case {
    const char* device;
    const char* bytes;
    // Only the bits named in sets and lacks are checked, and a device may have more. The first
    // row's 0xA00C has bits 2, 3, 13 and 15 set, of which the first three are resistance, power
    // and simulation; bit 15 is in neither list.
    std::vector<T> sets;
    std::vector<T> lacks;
  } const cases[] = {
      {"Tacx Flux", "82 40 00 00 0C A0 00 00", {T::resistance, T::power, T::simulation}, {T::inclination}},
      {"Zwift Hub", "87 44 00 00 0C E0 00 00", {T::resistance, T::power, T::simulation}, {T::inclination}},
      {"incyclist's test vector", "03 40 00 00 0C 60 00 00", {T::resistance, T::power, T::simulation},
       {T::inclination}},
      {"mocked BlueZ trainer", "02 40 00 00 0C 20 00 00", {T::resistance, T::power, T::simulation}, {T::inclination}},
      {"power target only", "00 00 00 00 08 00 00 00", {T::power}, {T::resistance, T::simulation, T::inclination}},
  };
  for (const auto& c : cases) {
    const auto features = ble::codec::ftms::decode_fitness_machine_feature(hex_bytes(c.bytes));
    ASSERT_TRUE(features) << c.device;
    for (auto bit : c.sets) EXPECT_TRUE(features->sets(bit)) << c.device << " bit " << static_cast<unsigned>(bit);
    for (auto bit : c.lacks) EXPECT_FALSE(features->sets(bit)) << c.device << " bit " << static_cast<unsigned>(bit);
    // The way back must also keep the bits that the lists do not name, and the whole first word.
    EXPECT_EQ(to_hex(ble::codec::ftms::encode_fitness_machine_feature(*features)), c.bytes);
  }
}

TEST(RangeAndFeatureReads, InclinationRangeInTenthsOfAPercent) {
  // No capture of this characteristic was found; these follow the layout.
  const std::pair<const char*, std::optional<ble::codec::ftms::InclinationRange>> cases[] = {
      {"38 FF C8 00 01 00", ble::codec::ftms::InclinationRange{-20.0, 20.0, 0.1}},
      {"9C FF 96 00 05 00", ble::codec::ftms::InclinationRange{-10.0, 15.0, 0.5}},
      {"00 00 00 00 00 00", ble::codec::ftms::InclinationRange{0.0, 0.0, 0.0}},
      {"38 FF C8 00 01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(ble::codec::ftms::decode_supported_inclination_range(hex_bytes(bytes)).as_optional(), expected) << bytes;
    if (expected) {
      EXPECT_EQ(to_hex(encode_supported_inclination_range(*expected)), bytes);
    }
  }
}

// ---------------------------------------------------------------- Client

class FtmsClientTest : public ::testing::Test, protected SimRadioFixture {
 protected:
  FtmsClientTest() : trainer(std::make_shared<ble::stack::sim::FtmsTrainer>("C0:FF:EE:00:10:01", "Sim FTMS Trainer")) {
    // Only connects. Indications are left off so that a test can try a write without them; the
    // others call handshake.
    client = std::make_unique<FtmsClient>(connect(trainer));
  }
  // Ends the links before the client goes, and destroys the client through on_loop so that this
  // happens where its coroutines run.
  ~FtmsClientTest() override {
    drop_all_links();
    on_loop([this] { client.reset(); });
  }

  // Indications have to come first: the trainer refuses control point writes without them, and the
  // answers arrive as indications. The other two calls each write to the control point, so a test
  // that looks at the trainer's writes finds its own from index 2 on.
  void handshake() {
    run<void>([this]() -> net::awaitable<void> {
      co_await client->enable_control_point_indications();
      co_await client->request_control();
      co_await client->start_or_resume();
    });
  }
  std::shared_ptr<ble::stack::sim::FtmsTrainer> trainer;
  std::unique_ptr<FtmsClient> client;
};

TEST_F(FtmsClientTest, ProceduresWaitTheirTurnSoTheTrainerNeverSeesTwoAtOnce) {
  handshake();
  // The trainer refuses a write while a procedure is unanswered ("Procedure
  // Already In Progress"): three commands given together must queue.
  run<void>([this]() -> net::awaitable<void> {
    // The tasks are put on the executor this coroutine runs on, and none is awaited until all
    // three have been spawned, so the later commands are given while the first is still waiting
    // for its answer.
    auto executor = co_await net::this_coro::executor;
    std::vector<std::shared_ptr<runtime::Task>> tasks;
    tasks.push_back(runtime::Task::spawn(executor, "power", [this](runtime::Task&) { return client->set_target_power(200); }));
    tasks.push_back(runtime::Task::spawn(executor, "incline", [this](runtime::Task&) { return client->set_target_inclination(15); }));
    tasks.push_back(runtime::Task::spawn(executor, "power2", [this](runtime::Task&) { return client->set_target_power(210); }));
    // Joining all of them keeps the commands inside this run, so the trainer's writes are complete
    // when they are read below.
    for (auto& task : tasks) co_await task->join();
  });
  const auto writes = trainer->control_point_writes();
  // Two writes from the handshake and three commands. The order shows that the queue is first in,
  // first out: 200 is C8, 15 is 0F and 210 is D2.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(to_hex(writes[2]), "05 C8 00");
  EXPECT_EQ(to_hex(writes[3]), "03 0F 00");
  EXPECT_EQ(to_hex(writes[4]), "05 D2 00");
  // The later power command has to win; had the two been swapped in the queue, 200 would be left.
  EXPECT_EQ(trainer->rider.erg_target_w, 210.0);
}

TEST_F(FtmsClientTest, FailuresNameTheProcedureAndTheResult) {
  handshake();
  // Maps an op code to the result code the trainer answers with. The codes 0x02 to 0x05 have names
  // that must appear in the message; 0x09 has none and is shown as a number. All five procedures
  // run one after another on one client, so a refusal must also release the control point.
  trainer->refuse = {{0x05, 0x05}, {0x03, 0x04}, {0x11, 0x03}, {0x04, 0x02}, {0x13, 0x09}};
  EXPECT_EQ(failure_of([this] { return client->set_target_power(200); }),
            "Set Target Power failed: Control Not Permitted");
  EXPECT_EQ(failure_of([this] { return client->set_target_inclination(10); }),
            "Set Target Inclination failed: Operation Failed");
  EXPECT_EQ(failure_of([this] { return client->set_indoor_bike_simulation_parameters({0, 500, 4, 51}); }),
            "Set Indoor Bike Simulation Parameters failed: Invalid Parameter");
  EXPECT_EQ(failure_of([this] { return client->set_target_resistance_level(10); }),
            "Set Target Resistance Level failed: Op Code Not Supported");
  EXPECT_EQ(failure_of([this] { return client->spin_down_control(ble::codec::ftms::SpinDown::start); }),
            "Spin Down Control failed: Result 0x09");
}

TEST_F(FtmsClientTest, AnUnansweredProcedureFailsAfterTheBoundedWaitAndFreesTheControlPoint) {
  handshake();
  trainer->unanswered = {0x05};
  // Taken after the handshake, so that only the unanswered procedure is measured.
  const auto started = runtime::Clock::now();
  EXPECT_EQ(failure_of([this] { return client->set_target_power(200); }),
            "Set Target Power got no answer from the trainer within 2.0 s");
  // The message gives the nominal 2.0 s, while the time that really passes is shortened by the
  // test's time scale, so the comparison needs the scaled value.
  EXPECT_GE(runtime::Clock::now() - started, runtime::scaled(FtmsClient::DEFAULT_RESPONSE_TIMEOUT));
  // Inclination has another op code, 0x03, which the trainer does answer. It succeeds only if the
  // procedure that timed out no longer holds the control point.
  EXPECT_EQ(failure_of([this] { return client->set_target_inclination(10); }), "");
}

// A slow trainer answers after the wait has run out and, until it has,
// refuses every write ("Procedure Already In Progress"). The next command
// must neither be refused for it nor take its late refusal for its own
// answer, which carries the same op code.
TEST_F(FtmsClientTest, AProcedureAfterOneThatTimedOutWaitsForItsLateAnswer) {
  runtime::set_time_scale(0.05);  // timings apart by 50 ms, whatever the machine's load
  handshake();
  on_loop([this] {
    // The answer comes 3.0 s after the write, 1.0 s after the client's 2.0 s wait has ended; at a
    // scale of 0.05 these are 150 ms and 100 ms. Making it a refusal, 0x04, shows where it ends
    // up: taken for the answer to the next command, it would make that one fail with "Operation
    // Failed".
    trainer->response_delay_s = 3.0;
    trainer->refuse = {{0x05, 0x04}};
  });
  EXPECT_EQ(failure_of([this] { return client->set_target_power(200); }),
            "Set Target Power got no answer from the trainer within 2.0 s");
  // Changed only once the first command has given up, so that the second one is answered quickly
  // and accepted.
  on_loop([this] {
    trainer->response_delay_s = 0.02;
    trainer->refuse.clear();
  });
  EXPECT_EQ(failure_of([this] { return client->set_target_power(210); }), "");
  // The 200 W command was refused, so 210 shows that the second write reached the trainer and was
  // carried out.
  EXPECT_EQ(trainer->rider.erg_target_w, 210.0);
  // An answer that never comes holds the next procedure up only that long.
  on_loop([this] { trainer->unanswered = {0x05}; });
  EXPECT_NE(failure_of([this] { return client->set_target_power(220); }), "");
  const auto started = runtime::Clock::now();
  EXPECT_EQ(failure_of([this] { return client->set_target_inclination(10); }), "");
  // The command may first wait out the answer still owed to the earlier one, at most one more
  // response timeout, and then needs its own short answer. Staying under two timeouts shows that
  // the extra wait is bounded.
  EXPECT_LT(runtime::Clock::now() - started, runtime::scaled(2 * FtmsClient::DEFAULT_RESPONSE_TIMEOUT));
}

TEST_F(FtmsClientTest, AnAnswerToAnotherProcedureIsNotTakenForThisOne) {
  handshake();
  // The inclination itself gets no answer, so the only response that arrives while it waits is the
  // one sent by hand below.
  trainer->unanswered = {0x03};
  // A refusal of target power arrives while the inclination waits: it is not
  // the inclination's answer, so the inclination runs into its wait instead.
  const auto message = failure_of([this]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    // Started before the inclination is awaited, since that call does not return until its wait
    // ends. The 0.5 s delay puts the foreign response inside the 2.0 s wait.
    auto late = runtime::Task::spawn(executor, "late", [this](runtime::Task&) -> net::awaitable<void> {
      co_await runtime::sleep_for(runtime::Seconds(0.5));
      // Op code 0x05 with result 0x05, Control Not Permitted. Matched by arrival alone and not by
      // op code, it would make the inclination fail with that text.
      trainer->notify(ble::stack::ftms::CONTROL_POINT_UUID, ble::codec::ftms::encode_control_point_response({0x05, 0x05, {}}));
    });
    co_await client->set_target_inclination(10);
  });
  EXPECT_EQ(message, "Set Target Inclination got no answer from the trainer within 2.0 s");
}

TEST_F(FtmsClientTest, WritesBeforeIndicationsAreRefusedByTheTrainer) {
  // The write itself fails with an ATT error, so no response is waited for and the message does
  // not name a procedure as the refusals inside a response do.
  EXPECT_EQ(failure_of([this] { return client->request_control(); }), "Operation failed with ATT error: 0xfd");
}

TEST_F(FtmsClientTest, ReadsTheTrainersRangesAndFeatures) {
  // The three reads run one after another in one coroutine and come back together as a tuple. Each
  // is optional, because a trainer need not offer the value.
  const auto [power, resistance, features] =
      run<std::tuple<std::optional<ble::codec::ftms::PowerRange>, std::optional<ble::codec::ftms::ResistanceRange>, std::optional<ble::codec::ftms::Features>>>(
          [this]() -> net::awaitable<std::tuple<std::optional<ble::codec::ftms::PowerRange>, std::optional<ble::codec::ftms::ResistanceRange>,
                                                std::optional<ble::codec::ftms::Features>>> {
            auto power = co_await client->read_supported_power_range();
            auto resistance = co_await client->read_supported_resistance_level_range();
            auto features = co_await client->read_fitness_machine_feature();
            co_return std::tuple{power, resistance, features};
          });
  EXPECT_EQ(power, (ble::codec::ftms::PowerRange{0, 2000, 1}));
  EXPECT_EQ(resistance, (ble::codec::ftms::ResistanceRange{0.0, 100.0, 0.1}));
  ASSERT_TRUE(features);
  // Looks at the raw word instead of calling sets, which ties the two bit numbers to the bytes the
  // trainer sends.
  EXPECT_TRUE(features->target_setting & (1u << 3));   // power target
  EXPECT_TRUE(features->target_setting & (1u << 13));  // simulation
}

TEST_F(FtmsClientTest, ARangeTheTrainerDoesNotOfferReadsAsAbsent) {
  // The service is there but only with the bike data characteristic, so connecting works and the
  // power range is what cannot be found. That must give nullopt and not a failure, which run would
  // pass on.
  auto bare = std::make_shared<ScriptedPeripheral>("C0:FF:EE:00:10:02", "Scripted",
                                                   std::vector<std::string>{ble::stack::ftms::SERVICE_UUID},
                                                   std::vector<std::string>{ble::stack::ftms::INDOOR_BIKE_DATA_UUID});
  auto other = std::make_unique<FtmsClient>(connect(bare));
  const auto range = run<std::optional<ble::codec::ftms::PowerRange>>([&]() { return other->read_supported_power_range(); });
  EXPECT_FALSE(range);
  // This second client is not covered by the fixture's destructor and has to be destroyed through
  // on_loop here.
  on_loop([&] { other.reset(); });
}

}  // namespace

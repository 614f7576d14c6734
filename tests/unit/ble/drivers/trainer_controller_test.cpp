/*
 * Runs the trainer controllers against simulated peripherals, from protocol detection and creation
 * to commands, records and capabilities. A fixture connects a device, creates its controller and
 * keeps the control interface; commands go in through that interface and are checked by the bytes
 * the device received, while records come back through a callback into a sink. The controllers
 * keep state between commands, such as whether control is held or which page was last sent, so
 * many tests depend on the order of their commands. Radio and controller work runs on the
 * fixture's loop, with the test thread waiting for it.
 */
#include "ble/drivers/trainer_controller.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ble/drivers/power_meter_adapter.h"
#include "ble/drivers/trainer.h"
#include "ble/drivers/trainer_cadence_filter.h"
#include "ble/stack/sim/fec_trainer.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/record_sink.h"
#include "support/scripted_peripheral.h"
#include "support/sim_radio_fixture.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
namespace sim = tavrin::ble::stack::sim;
namespace fec = tavrin::ble::codec::fec;
namespace ftms = tavrin::ble::codec::ftms;
using tavrin::ble::stack::Bytes;

namespace {

const std::string FTMS = ble::stack::ftms::SERVICE_UUID;
const std::string FEC = ble::stack::fec::SERVICE_UUID;
const std::string POWER = ble::stack::cycling_power::SERVICE_UUID;
const std::string HEART_RATE = ble::stack::heart_rate::SERVICE_UUID;

// ---------------------------------------------------------------- Cadence filter

struct CadenceCase {
  const char* name;
  std::vector<std::pair<std::optional<double>, std::optional<double>>> samples;  // (cadence, power)
  // One expected output per sample, in order; an empty entry means the filter reports no cadence.
  std::vector<std::optional<double>> reported;
};

// In the second row 120 follows 0 with no power known, so it is held at 0, as is 118, until 150 W
// lets 90 through. Known zero power takes another path: cadence right after rest reads 0 once and
// no hold starts, so the 115 that follows passes.
TEST(CadenceFilter, HoldsFlywheelSpikesAtZeroUntilThereIsPower) {
  const CadenceCase cases[] = {
      {"cadence without power right after rest reads 0 once", {{90, 0}, {95, 0}}, {0, 95}},
      {"a jump from 0 to 100+ is held until power comes", {{0, {}}, {120, {}}, {118, {}}, {90, 150}}, {0, 0, 0, 90}},
      {"zero power answers before the hold can start", {{0, 0}, {120, 0}, {115, 0}}, {0, 0, 115}},
      {"just under 100 rpm is no spike", {{0, {}}, {99.5, {}}}, {0, 99.5}},
      {"while held, a sample without cadence reads 0", {{0, {}}, {130, {}}, {{}, {}}, {80, 200}}, {0, 0, 0, 80}},
      {"no cadence and no hold stays absent", {{{}, 100}, {{}, {}}}, {{}, {}}},
      {"power ends the hold and its own cadence passes", {{0, {}}, {140, -1}, {140, 1}}, {0, 0, 140}},
  };
  for (const auto& c : cases) {
    // The filter remembers earlier samples, so each row needs a new one.
    ble::drivers::CadenceFilter filter;
    std::vector<std::optional<double>> reported;
    for (const auto& [cadence, power] : c.samples) reported.push_back(filter.filter_cadence(cadence, power));
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

// ---------------------------------------------------------------- Fixture

class TrainerControllerTest : public ::testing::Test, protected SimRadioFixture {
 protected:
  ~TrainerControllerTest() override {
    // Records must stop before the log they go to is gone.
    drop_all_links();
    // Released on the loop, like the rest of the controller's work. It is done here because
    // members are destroyed before base classes: the sink would otherwise go while the base
    // fixture could still deliver to it.
    on_loop([this] { controller.reset(); });
  }

  // Connects `device` and makes its controller, as the manager does.
  void create(const std::shared_ptr<sim::Peripheral>& device) {
    auto client = connect(device);
    controller = run<std::shared_ptr<ble::drivers::DeviceController>>([this, client]() {
      return ble::drivers::create_trainer_controller(client, [this](const TrainerMeasurements& m) { records.push(m); });
    });
    // Points into the controller and does not own anything. It dangles once the controller is
    // reset, until the next create sets it again.
    trainer = controller->trainer();
  }
  // A command as the manager gives it: control first, then the command.
  void command(std::function<net::awaitable<void>(ble::drivers::TrainerControlInterface&)> cmd) {
    // acquire_control comes before each command, also when control is already held; the controller
    // itself decides whether anything has to be sent for it.
    run<void>([this, cmd]() -> net::awaitable<void> {
      co_await trainer->acquire_control();
      co_await cmd(*trainer);
    });
  }
  // Gives the text of the exception the command fails with, so that tests can compare the exact
  // message.
  std::string command_failure(std::function<net::awaitable<void>(ble::drivers::TrainerControlInterface&)> cmd) {
    return what_of([&] { command(std::move(cmd)); });
  }

  std::shared_ptr<ble::drivers::DeviceController> controller;
  ble::drivers::TrainerControlInterface* trainer = nullptr;
  // Records reach the callback on the loop thread; tests read them here.
  RecordSink<TrainerMeasurements> records;
};

auto power(int watts) {
  return [watts](ble::drivers::TrainerControlInterface& t) { return t.set_target_power(watts); };
}
// Units are hundredths of a percent, so 500 is a slope of 5.00 %. The other parameters keep their
// defaults, which show up in the expected bytes.
auto grade(double units) {
  return [units](ble::drivers::TrainerControlInterface& t) {
    ble::drivers::SimulationParams params;
    params.grade = units;
    return t.set_simulation_params(params);
  };
}

std::vector<std::string> hex_all(const std::vector<Bytes>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(to_hex(v));
  return out;
}

// ---------------------------------------------------------------- Detection and creation

class ProtocolDetection : public TrainerControllerTest {};

// The second row lists cycling power first and still expects FE-C, so the order of services must
// not decide. The last two rows hold UUIDs with capital letters, which must match all the same.
TEST_F(ProtocolDetection, FtmsWinsOverFecAndBothOverCyclingPower) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{FTMS, FEC, POWER}, "ftms"},
      {{POWER, FEC}, "tacx_fec"},
      {{POWER, HEART_RATE}, "power"},
      {{"00001826-0000-1000-8000-00805F9B34FB"}, "ftms"},
      {{"6E40FEC1-B5A3-F393-E0A9-E50E24DCCA9E", POWER}, "tacx_fec"},
  };
  int n = 0;
  for (const auto& [services, expected] : cases) {
    // The counter gives every device an address of its own, C0:FF:EE:00:40:00 and up, as they all
    // live on one radio.
    auto device = std::make_shared<ScriptedPeripheral>(fmt::format("C0:FF:EE:00:40:{:02X}", n++), "Scripted", services);
    auto client = connect(device);
    std::string found;
    on_loop([&] { found = ble::drivers::protocol_log_name(ble::drivers::detect_protocol(*client)); });
    EXPECT_EQ(found, expected);
  }
}

TEST_F(ProtocolDetection, ADeviceWithoutATrainerServiceGetsNoController) {
  auto device = std::make_shared<ScriptedPeripheral>(
      "C0:FF:EE:00:41:01", "Scripted", std::vector<std::string>{HEART_RATE, "00001801-0000-1000-8000-00805F9B34FB"});
  auto client = connect(device);
  const auto message = failure_of([client]() -> net::awaitable<void> {
    co_await ble::drivers::create_trainer_controller(client, [](const TrainerMeasurements&) {});
  });
  EXPECT_TRUE(message.starts_with("No supported trainer protocol found. Services present: {")) << message;
  EXPECT_NE(message.find("'0000180d-0000-1000-8000-00805f9b34fb'"), std::string::npos) << message;
  EXPECT_NE(message.find("'00001801-0000-1000-8000-00805f9b34fb'"), std::string::npos) << message;
  // Together with the two checks above, the separator shows that both services are in one list.
  // Their order is left open.
  EXPECT_NE(message.find("', '"), std::string::npos) << message;
}

TEST_F(TrainerControllerTest, ControllerComesAfterTheSettleWaitWithItsDataFlowing) {
  LogCapture log("tavrin.ble.trainer");
  auto device = std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:20:01", "Sim FTMS Trainer");
  const auto started = runtime::Clock::now();
  create(device);
  // Only a lower bound: the time taken also covers connecting. The 2 s are scaled like the
  // runtime's own waits, so the check holds at whatever time scale the fixture uses.
  EXPECT_GE(runtime::Clock::now() - started, runtime::scaled(runtime::Seconds(2.0)));
  EXPECT_TRUE(device->control_point_writes().empty()) << "nothing is sent before a command";
  EXPECT_TRUE(log.contains(Level::info, "TrainerController using protocol: ftms for C0:FF:EE:00:20:01"));
  EXPECT_TRUE(log.contains(Level::info, "Notifications started (ftms) for C0:FF:EE:00:20:01"));
  EXPECT_TRUE(records.wait_for(1));
}

// ---------------------------------------------------------------- FTMS

class FtmsControllerTest : public TrainerControllerTest {
 protected:
  // The controller is created before the test body runs, so a LogCapture made in a test does not
  // see the messages of its creation.
  FtmsControllerTest() : device(std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:20:01", "Sim FTMS Trainer")) {
    create(device);
  }
  // Covers the control point writes since the device was made or last cleared, the handshake
  // included.
  std::vector<std::string> writes() const { return hex_all(device->control_point_writes()); }

  std::shared_ptr<sim::FtmsTrainer> device;
};

enum class Step { power, stop, pause, reset };

struct HandshakeCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> writes;
};

// 00 asks for control and 07 starts the session; 05 C8 00 then sets 0x00C8 = 200 W. Stop (08 01)
// and reset (01) make the controller forget that it has control, so the next command begins with
// 00 and 07 again. Pause (08 02) does not.
TEST_F(FtmsControllerTest, ControlIsAskedForOnceAndAgainAfterStopOrReset) {
  const HandshakeCase cases[] = {
      {"two commands", {Step::power, Step::power}, {"00", "07", "05 C8 00", "05 C8 00"}},
      {"after stop", {Step::power, Step::stop, Step::power}, {"00", "07", "05 C8 00", "08 01", "00", "07", "05 C8 00"}},
      {"after reset", {Step::power, Step::reset, Step::power}, {"00", "07", "05 C8 00", "01", "00", "07", "05 C8 00"}},
      {"not after pause", {Step::power, Step::pause, Step::power}, {"00", "07", "05 C8 00", "08 02", "05 C8 00"}},
  };
  for (const auto& c : cases) {
    // A fresh controller for each case: control state lives in it.
    on_loop([this] {
      // The writes are cleared after the controller and the link are gone, so nothing from the
      // previous case can be added to the next one's list.
      controller.reset();
      device->drop_link();
      device->clear_writes();
    });
    create(device);
    for (auto step : c.steps) {
      switch (step) {
        // Only the power step goes through command() and may add a handshake; stop, pause and
        // reset are called directly and show just their own write.
        case Step::power: command(power(200)); break;
        case Step::stop: run<void>([this] { return trainer->stop(); }); break;
        case Step::pause: run<void>([this] { return trainer->pause(); }); break;
        case Step::reset: run<void>([this] { return trainer->reset(); }); break;
      }
    }
    EXPECT_EQ(writes(), c.writes) << c.name;
  }
}

TEST_F(FtmsControllerTest, AHandshakeRefusedAtRequestControlRunsWhollyAgainNextTime) {
  // Maps an op code to the result code to answer with: 0x00, Request Control, is answered with
  // 0x04.
  device->refuse = {{0x00, 0x04}};
  EXPECT_EQ(command_failure(power(200)), "Request Control failed: Operation Failed");
  device->refuse.clear();
  command(power(200));
  // After the refusal neither 07 nor the power command was sent. The second attempt does not
  // resume at 07 but starts over with 00.
  EXPECT_EQ(writes(), (std::vector<std::string>{"00", "00", "07", "05 C8 00"}));
}

TEST_F(FtmsControllerTest, ControlNotPermittedMeansControlWasLost) {
  command(power(200));
  // The refusal stays in place while the controller takes control again and repeats the command,
  // so the repeat fails too and the error reaches the caller.
  device->refuse = {{0x05, 0x05}};
  EXPECT_EQ(command_failure(power(210)), "Set Target Power failed: Control Not Permitted");
  device->refuse.clear();
  command(power(220));
  // Refused, control is asked for again and the command sent once more;
  // refused again, it fails and the next command starts with the handshake.
  EXPECT_EQ(writes(), (std::vector<std::string>{"00", "07", "05 C8 00", "05 D2 00", "00", "07", "05 D2 00", "00", "07",
                                                "05 DC 00"}));
}

TEST_F(FtmsControllerTest, ATrainerThatLetControlGoSilentlyIsAskedAgainAndTheCommandGoesThrough) {
  using Cmd = std::function<net::awaitable<void>(ble::drivers::TrainerControlInterface&)>;
  const std::pair<Cmd, const char*> cases[] = {
      {power(210), "05 D2 00"},
      {[](auto& t) { return t.set_target_resistance(50); }, "04 32"},
      {[](auto& t) { return t.set_target_incline(-25); }, "03 E7 FF"},
      {grade(500), "11 00 00 F4 01 04 33"},
  };
  LogCapture log("tavrin.ble.trainer");
  // Control must be held before the loop starts, or the first case would show an ordinary first
  // handshake.
  command(power(200));
  for (const auto& [cmd, sent] : cases) {
    // The trainer gave control to another app and said nothing of it.
    on_loop([this] {
      // Sent silently, the loss is not reported to the controller, which goes on believing that it
      // has control. It can find out only from the refusal of its next command.
      device->report_status({static_cast<std::uint8_t>(ftms::StatusOp::control_permission_lost), std::nullopt},
                            /*silently=*/true);
      device->clear_writes();
    });
    command(cmd);
    // The command goes out first without a handshake, is refused, and is repeated after 00 and 07.
    EXPECT_EQ(writes(), (std::vector<std::string>{sent, "00", "07", sent})) << sent;
    EXPECT_TRUE(device->controlled()) << sent;
    // Held again: the next command goes straight out.
    command(power(220));
    EXPECT_EQ(writes().back(), "05 DC 00") << sent;
    // Four writes for the recovered command and one for this one; a further handshake would make
    // it seven.
    EXPECT_EQ(writes().size(), 5u) << sent;
  }
  EXPECT_TRUE(log.contains(Level::info, "C0:FF:EE:00:20:01 refused a command with Control Not Permitted: taking "
                           "control again"));
}

TEST_F(FtmsControllerTest, ATrainerThatNeverAnswersFailsTheCommandWithinTheWait) {
  LogCapture log("tavrin.ble.trainer");
  command(power(200));
  // The trainer takes op code 0x11 but gives no reply to it, so just the simulation command runs
  // into the wait.
  device->unanswered = {0x11};
  EXPECT_EQ(command_failure(grade(450)),
            "Set Indoor Bike Simulation Parameters got no answer from the trainer within 2.0 s");
  EXPECT_TRUE(log.contains(Level::err, "Sending trainer slope over BLE: protocol=ftms device=C0:FF:EE:00:20:01 "
                           "grade_units=450 grade_pct=4.50"));
  // A timeout says nothing about control: the next command goes straight out.
  device->unanswered.clear();
  command(power(180));
  EXPECT_EQ(writes().back(), "05 B4 00");
  // 00, 07, 05 for 200 W, one 11 and 05 for 180 W. The command that timed out was not repeated,
  // and control was not asked for again.
  EXPECT_EQ(writes().size(), 5u);
}

TEST_F(FtmsControllerTest, CommandsBecomeTheStandardsProcedures) {
  using Cmd = std::function<net::awaitable<void>(ble::drivers::TrainerControlInterface&)>;
  // Values are little-endian and signed where they can be negative: an incline of -25 is E7 FF and
  // a grade of -250 is 06 FF. The closing 04 33 of the slope commands are the default
  // coefficients, 4 and 51; the row that sets both to 40 ends in 28 28.
  const std::pair<Cmd, const char*> cases[] = {
      {power(200), "05 C8 00"},
      {[](auto& t) { return t.set_target_resistance(50); }, "04 32"},
      {[](auto& t) { return t.set_target_incline(-25); }, "03 E7 FF"},
      {grade(500), "11 00 00 F4 01 04 33"},
      {grade(-250), "11 00 00 06 FF 04 33"},
      {[](auto& t) { return t.set_simulation_params({1000, 450, 40, 40}); }, "11 E8 03 C2 01 28 28"},
      {[](auto& t) { return t.spin_down(); }, "13 01"},
  };
  for (const auto& [cmd, expected] : cases) {
    command(cmd);
    // Only the last write is compared, because the first command is preceded by the handshake.
    EXPECT_EQ(writes().back(), expected);
  }
}

TEST_F(FtmsControllerTest, SlopeLogsItsTransmitLineAtErrorBeforeSending) {
  LogCapture log("tavrin.ble.trainer");
  command(grade(500));
  command(grade(-250));
  EXPECT_TRUE(log.contains(Level::err, "Sending trainer slope over BLE: protocol=ftms device=C0:FF:EE:00:20:01 "
                           "grade_units=500 grade_pct=5.00"));
  EXPECT_TRUE(log.contains(Level::err, "Sending trainer slope over BLE: protocol=ftms device=C0:FF:EE:00:20:01 "
                           "grade_units=-250 grade_pct=-2.50"));
  EXPECT_TRUE(log.contains(Level::debug, "Set simulation params: wind=0 grade=500 crr=4 cw=51"));
  EXPECT_TRUE(log.contains(Level::info, "Acquired FTMS control for C0:FF:EE:00:20:01"));
  // What the trainer understood, not what was sent: the second slope replaced the first and the
  // negative grade kept its sign on the way.
  EXPECT_EQ(device->simulation(), (ftms::SimulationParameters{0, -250, 4, 51}));
}

TEST_F(FtmsControllerTest, RecordsFollowTheTrainerAndItsErgTarget) {
  // The predicate accepts anything, so this waits for a record to arrive; value() throws if none
  // does, which fails the test.
  const auto first = records.wait_for_match([](const auto&) { return true; }).value();
  EXPECT_EQ(first.power, 150);
  EXPECT_EQ(first.cadence, 90.0);
  EXPECT_TRUE(first.speed && first.distance && first.elapsedTime && first.resistanceLevel);
  // Fields this trainer does not send must stay absent and not read as zero.
  EXPECT_FALSE(first.avgSpeed || first.avgPower || first.heartRate || first.totalEnergy || first.raw);

  command(power(250));
  EXPECT_TRUE(records.wait_for_match([](const auto& m) { return m.power == 250; }, records.size()));
}

TEST_F(FtmsControllerTest, ReadsGiveTheTrainersRangesAndFeatures) {
  const auto power_range = run<Json>([this] { return trainer->get_supported_power_range(); });
  EXPECT_EQ(power_range, (Json{{"minimum_power", 0}, {"maximum_power", 2000}, {"minimum_increment", 1}}));
  const auto resistance = run<Json>([this] { return trainer->get_supported_resistance_range(); });
  EXPECT_EQ(resistance["maximum_level"], 100.0);
  const auto features = run<Json>([this] { return trainer->get_features(); });
  EXPECT_EQ(features["power_target"], true);
  EXPECT_EQ(features["simulation"], true);
  EXPECT_EQ(features["cadence"], true);
  EXPECT_EQ(features["heart_rate_measurement"], false);
}

TEST_F(FtmsControllerTest, ARecordTheCallbackRefusesIsLoggedAndTheNextOneStillComes) {
  LogCapture log("tavrin.ble.trainer");
  // The fixture has already created a controller with its own callback. It has to go, along with
  // its link, before the device can be connected again with the failing callback.
  on_loop([this] {
    controller.reset();
    device->drop_link();
  });
  auto client = connect(device);
  int calls = 0;
  RecordSink<TrainerMeasurements> delivered;
  // Built by hand, not with create(), to pass a different callback. `trainer` is not set again
  // here, so this test must not send commands through it.
  controller = run<std::shared_ptr<ble::drivers::DeviceController>>([&, client]() {
    return ble::drivers::create_trainer_controller(client, [&](const TrainerMeasurements& m) {
      if (calls++ == 0) throw std::runtime_error("cache full");
      delivered.push(m);
    });
  });
  // The wait needs the link up and the result is checked after the link is dropped, so it is kept
  // in a variable.
  const bool next_came = delivered.wait_for(1);
  drop_all_links();  // the callback refers to this test's locals
  EXPECT_TRUE(next_came);
  EXPECT_TRUE(log.contains(Level::err, "Error handling FTMS data: cache full"));
}

// ---------------------------------------------------------------- FE-C

// A trainer whose first Wind Resistance page does not get through.
class FlakyFecTrainer : public sim::FecTrainer {
 public:
  using FecTrainer::FecTrainer;
  // How many of the coming Wind Resistance pages fail; at 0 the trainer behaves like its base
  // class.
  int wind_failures = 0;
  net::awaitable<void> on_write(std::string characteristic, Bytes value, bool with_response) override {
    // A value that is not a valid frame gives nothing here and goes on to the base class, as does
    // any other page. The frame is read before `value` is moved from.
    const auto frame = fec::decode_frame(value);
    if (frame && frame->page[0] == fec::page_number::wind_resistance && wind_failures > 0) {
      --wind_failures;
      // Thrown before the base class acts on the page, so the failed wind values do not take
      // effect in the trainer.
      throw std::runtime_error("Operation failed with ATT error: 0x0e");
    }
    co_await FecTrainer::on_write(std::move(characteristic), std::move(value), with_response);
  }
};

class FecControllerTest : public TrainerControllerTest {
 protected:
  FecControllerTest() : device(std::make_shared<FlakyFecTrainer>("C0:FF:EE:00:21:01", "Tacx Sim FE-C")) {
    create(device);
  }
  // The pages written since the last call.
  std::vector<std::string> new_pages() {
    std::vector<std::string> out;
    const auto pages = device->pages_received();
    for (std::size_t i = seen_; i < pages.size(); ++i) out.push_back(to_hex(pages[i]));
    seen_ = pages.size();
    return out;
  }

  std::shared_ptr<FlakyFecTrainer> device;
  std::size_t seen_ = 0;
};

TEST_F(FecControllerTest, CommandsGoOutAtOnceAsPagesWithoutAHandshake) {
  using Cmd = std::function<net::awaitable<void>(ble::drivers::TrainerControlInterface&)>;
  // Power goes out in quarter watts: 200 W is 800, or 20 03. Resistance is in half percents, so 30
  // becomes 3C. Slope is in hundredths of a percent above -200 %: an incline of 50, which is 5.0
  // %, becomes 20000 + 500 = 0x5014, or 14 50. Stop and pause both set the resistance to 0, while
  // taking control, reset and spin-down send nothing.
  const std::pair<Cmd, std::vector<std::string>> cases[] = {
      {[](auto& t) { return t.acquire_control(); }, {}},
      {power(200), {"31 FF FF FF FF FF 20 03"}},
      {[](auto& t) { return t.set_target_resistance(30); }, {"30 FF FF FF FF FF FF 3C"}},
      {[](auto& t) { return t.set_target_incline(50); }, {"33 FF FF FF FF 14 50 50"}},
      {[](auto& t) { return t.stop(); }, {"30 FF FF FF FF FF FF 00"}},
      {[](auto& t) { return t.pause(); }, {"30 FF FF FF FF FF FF 00"}},
      {[](auto& t) { return t.reset(); }, {}},
      {[](auto& t) { return t.spin_down(); }, {}},
  };
  for (const auto& [cmd, pages] : cases) {
    // The interface is called directly, so no acquire_control precedes the command. The capture
    // gives the structured binding a name of its own, which hides the fixture's command() inside
    // the lambda.
    run<void>([this, &command = cmd] { return command(*trainer); });
    EXPECT_EQ(new_pages(), pages);
  }
  // Every page went out as a whole acknowledged message.
  EXPECT_EQ(to_hex(device->writes().at(0).value), "A4 09 4F 05 31 FF FF FF FF FF 20 03 0A");
}

TEST_F(FecControllerTest, WindResistanceGoesOutOnlyWhenItChanges) {
  LogCapture log("tavrin.ble.trainer");
  command(grade(500));
  // In the wind page 33 is the coefficient 51, 7F is a wind of 0, stored with 127 added, and 64 is
  // a factor of 100. The controller has sent no wind page yet, so the first slope command brings
  // one along.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 14 50 08", "32 FF FF FF FF 33 7F 64"}));
  command(grade(-250));
  // The slope changes to 20000 - 250 = 0x4D26 but the wind values do not, so the track page goes
  // alone.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 26 4D 08"}));
  command([](auto& t) {
    ble::drivers::SimulationParams params;
    params.wind_speed = 1000;
    return t.set_simulation_params(params);
  });
  // A wind of 1000 is 1 m/s or 3.6 km/h, which rounds to 4 and is sent as 127 + 4 = 0x83. The
  // grade was left at its default, hence 20 4E, which is 20000 or 0 %.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 20 4E 08", "32 FF FF FF FF 33 83 64"}));
  EXPECT_TRUE(log.contains(Level::err, "Sending trainer slope over BLE: protocol=tacx_fec device=C0:FF:EE:00:21:01 "
                           "grade_units=500 grade_pct=5.00"));
  EXPECT_EQ(device->track_resistance(), (fec::TrackResistance{0.0, 0.0004}));
}

TEST_F(FecControllerTest, TheRiderGoesFirstAndOnlyWhenItChanges) {
  const auto slope_with = [](std::optional<fec::UserConfiguration> user) {
    return [user](auto& t) {
      ble::drivers::SimulationParams params;
      params.grade = 500;
      params.user = user;
      return t.set_simulation_params(params);
    };
  };
  const fec::UserConfiguration heavy{110.0, 9.0, 0.7, std::nullopt};
  command(slope_with(heavy));
  const auto first = new_pages();
  // The rider page, the track page and, as this is the first slope command, the wind page. The
  // ASSERT guards the at() calls below.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at(0), to_hex(fec::encode_user_configuration(heavy)));
  EXPECT_EQ(first.at(1), "33 FF FF FF FF 14 50 08");
  command(slope_with(heavy));
  // The same rider and the same wind, so only the track page is left; that one is sent with each
  // slope command, even when unchanged.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 14 50 08"}));
  // Without a rider nothing is told, and the trainer keeps what it has.
  command(slope_with(std::nullopt));
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 14 50 08"}));
  const fec::UserConfiguration light{55.0, 9.0, 0.7, 3.0};
  command(slope_with(light));
  // A different rider is sent again, and still before the slope it is to be used with.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{to_hex(fec::encode_user_configuration(light)),
                                                   "33 FF FF FF FF 14 50 08"}));
}

TEST_F(FecControllerTest, AWindPageThatFailedIsSentAgainNextTime) {
  device->wind_failures = 1;
  EXPECT_EQ(command_failure(grade(500)), "Operation failed with ATT error: 0x0e");
  EXPECT_EQ(new_pages().size(), 2u);  // track, then the failed wind page
  command(grade(500));
  // The wind page counts as sent only once its write has succeeded. Had it been remembered before,
  // this command would send the track page alone and the trainer would never get the wind values.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 14 50 08", "32 FF FF FF FF 33 7F 64"}));
  command(grade(500));
  // The wind page got through this time, so it is left out from here on.
  EXPECT_EQ(new_pages(), (std::vector<std::string>{"33 FF FF FF FF 14 50 08"}));
}

TEST_F(FecControllerTest, RecordsMergeTrainerDataWithGeneralData) {
  const auto first = records.wait_for_match([](const auto&) { return true; }).value();
  EXPECT_EQ(first.power, 150);
  EXPECT_EQ(first.cadence, 90.0);
  EXPECT_TRUE(first.speed && first.distance && first.elapsedTime);
  // Unlike the FTMS trainer's records, these carry no resistance level.
  EXPECT_FALSE(first.avgSpeed || first.resistanceLevel || first.heartRate || first.raw);
  command(power(240));
  EXPECT_TRUE(records.wait_for_match([](const auto& m) { return m.power == 240; }, records.size()));
}

TEST_F(TrainerControllerTest, FecRecordsCarryTheLatestGeneralPageHoweverOld) {
  // A scripted device sends nothing by itself, so the test alone decides which pages arrive and in
  // what order.
  auto device = std::make_shared<ScriptedPeripheral>("C0:FF:EE:00:22:01", "Scripted", std::vector<std::string>{FEC},
                                                     std::vector<std::string>{ble::stack::fec::NOTIFY_UUID, ble::stack::fec::WRITE_UUID});
  create(device);
  auto send = [&](const fec::Page& page) {
    on_loop([&] { device->notify(ble::stack::fec::NOTIFY_UUID, fec::encode_frame({fec::BROADCAST_DATA, 5, page})); });
  };
  const auto trainer_page = fec::encode_specific_trainer_data({.instantaneous_cadence = 85, .instantaneous_power = 200});
  send(trainer_page);
  // Sent between trainer pages, so the first record comes before any general data and the next two
  // after it.
  send(fec::encode_general_fe_data({.elapsed_time = 51, .distance = 120, .distance_enabled = true, .speed = 36.0,
                                    .heart_rate = 131}));
  send(trainer_page);
  send(trainer_page);
  ASSERT_TRUE(records.wait_for(3));
  const auto all = records.records();
  // Four pages went in and three records come out, in the order of the trainer pages.
  ASSERT_EQ(all.size(), 3u) << "a General FE Data page makes no record";
  EXPECT_EQ(all[0].power, 200);
  EXPECT_EQ(all[0].cadence, 85.0);
  // No General FE Data page had arrived yet, so its fields are absent, while power and cadence are
  // already there.
  EXPECT_FALSE(all[0].speed || all[0].distance || all[0].heartRate || all[0].elapsedTime);
  for (const auto& m : {all[1], all[2]}) {
    // 51 quarter seconds are 12.75 s, and the fraction is cut off, not rounded up to 13.
    EXPECT_EQ(m.elapsedTime, 12);  // 12.75 s
    EXPECT_EQ(m.distance, 120);
    EXPECT_EQ(m.heartRate, 131);
    EXPECT_NEAR(m.speed.value(), 36.0, 0.002);
  }
}

// ---------------------------------------------------------------- Capabilities

// An FTMS trainer whose reads never get an answer.
class MuteFtmsTrainer : public ScriptedPeripheral {
 public:
  // The characteristics must be present: reading one that is missing would fail at once and not
  // test the time limit.
  MuteFtmsTrainer()
      : ScriptedPeripheral("C0:FF:EE:00:24:03", "Scripted", std::vector<std::string>{FTMS},
                           {ble::stack::ftms::FEATURE_UUID, ble::stack::ftms::SUPPORTED_POWER_RANGE_UUID, ble::stack::ftms::INDOOR_BIKE_DATA_UUID}) {}
  net::awaitable<Bytes> on_read(std::string) override {
    // Far longer than the controller's limit, so the read is still open when the limit ends it.
    co_await runtime::sleep_for(runtime::Seconds(3600));
    co_return Bytes{};
  }
};

TEST_F(TrainerControllerTest, CapabilitiesComeFromTheTrainerOrFallBackWithinTheWait) {
  LogCapture log("tavrin.ble.trainer");
  auto fec_device = std::make_shared<sim::FecTrainer>("C0:FF:EE:00:24:01", "Tacx Sim FE-C");
  on_loop([&] { fec_device->capabilities = {500, false, true, true}; });
  // Accepts the request for page 54 but never notifies an answer.
  auto silent_fec = std::make_shared<ScriptedPeripheral>("C0:FF:EE:00:24:02", "Scripted", std::vector<std::string>{FEC},
                                                         std::vector<std::string>{ble::stack::fec::NOTIFY_UUID, ble::stack::fec::WRITE_UUID});
  struct Case {
    const char* name;
    std::shared_ptr<sim::Peripheral> device;
    ble::drivers::CapabilitySource source;
    bool erg, resistance, slope;
  } const cases[] = {
      {"FTMS: the Feature and the three ranges", std::make_shared<sim::FtmsTrainer>("C0:FF:EE:00:24:00", "FTMS"),
       ble::drivers::CapabilitySource::device, true, true, true},
      {"FE-C: page 54 without basic resistance", fec_device, ble::drivers::CapabilitySource::device, true, false, true},
      {"FE-C: page 54 never comes", silent_fec, ble::drivers::CapabilitySource::defaults, true, true, true},
      {"FTMS: reads that never end", std::make_shared<MuteFtmsTrainer>(), ble::drivers::CapabilitySource::defaults, true, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(c.device);
    const auto started = runtime::Clock::now();
    const auto got = run<ble::drivers::TrainerCapabilities>([client]() -> net::awaitable<ble::drivers::TrainerCapabilities> {
      auto controller = ble::drivers::make_trainer_controller(client, [](const TrainerMeasurements&) {});
      // Notifications have to be on before the capabilities are read, because an FE-C trainer
      // answers the request for page 54 with a notification.
      co_await controller->start_notifications();
      co_await controller->trainer()->read_capabilities();
      co_return controller->trainer()->capabilities();
    });
    // The limit is scaled with the runtime while the 2 s on top are real time, there to absorb
    // delays of the machine running the test.
    EXPECT_LT(runtime::Clock::now() - started, runtime::scaled(ble::drivers::TrainerController::CAPABILITIES_WAIT) + 2s);
    // With defaults all three modes read as supported, so the source is what tells a fallback from
    // a trainer that really offers everything.
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.erg.supported, c.erg);
    EXPECT_EQ(got.resistance.supported, c.resistance);
    EXPECT_EQ(got.slope.supported, c.slope);
  }
  EXPECT_TRUE(log.contains(Level::warn, "Capabilities of C0:FF:EE:00:24:03 not read within 3.0 s"));
  on_loop([&] { EXPECT_EQ(silent_fec->writes().size(), 2u) << "page 54 asked for twice"; });
}

// ---------------------------------------------------------------- Power meter as trainer

TEST_F(TrainerControllerTest, APowerMeterServesAsAReadOnlyTrainer) {
  LogCapture log("tavrin.ble.trainer");
  auto device = std::make_shared<sim::PowerMeterPeripheral>("C0:FF:EE:00:23:01", "Sim Power Meter");
  create(device);
  // Creation returns the general interface; the cast shows that a device with nothing but cycling
  // power gets the adapter and not a trainer driver.
  ASSERT_TRUE(dynamic_cast<ble::drivers::PowerMeterAdapter*>(controller.get()));
  EXPECT_TRUE(log.contains(Level::info, "PowerMeterAdapter created for C0:FF:EE:00:23:01"));
  EXPECT_TRUE(log.contains(Level::info, "PowerMeterAdapter notifications started for C0:FF:EE:00:23:01"));

  const auto first = records.wait_for_match([](const auto&) { return true; }).value();
  EXPECT_EQ(first.power, 180);
  // The power meter's values do not provide these, so they are left absent rather than set to
  // zero.
  EXPECT_FALSE(first.cadence || first.distance || first.elapsedTime);

  // Commands to a read-only device must complete without an error, or callers would need a special
  // case for power meters. That nothing was sent is checked on the device below.
  command(power(300));
  command(grade(500));
  command([](auto& t) { return t.set_target_resistance(10); });
  command([](auto& t) { return t.set_target_incline(10); });
  run<void>([this]() -> net::awaitable<void> {
    co_await trainer->stop();
    co_await trainer->pause();
    co_await trainer->reset();
  });
  EXPECT_TRUE(device->writes().empty());
  EXPECT_TRUE(log.contains(Level::debug, "PowerMeterAdapter: set_target_power ignored (read-only device)"));
  EXPECT_TRUE(log.contains(Level::debug, "PowerMeterAdapter: set_simulation_params ignored (read-only device)"));
  EXPECT_FALSE(trainer->has_spin_down());
  // No ranges and no features are reported as a null value, not as an empty object or an
  // exception.
  EXPECT_TRUE(run<Json>([this] { return trainer->get_supported_power_range(); }).is_null());
  EXPECT_TRUE(run<Json>([this] { return trainer->get_features(); }).is_null());

  CppMeasurements cpp;
  cpp.ts = 1700000000123;
  cpp.power = 250;
  cpp.speed = 30.5;
  // The trainer record has no place for the raw wheel count. `expected` sets only time, speed and
  // power, so the comparison also shows that nothing else was filled in.
  cpp.cumulativeWheelRevolutions = 12;
  TrainerMeasurements expected;
  expected.ts = cpp.ts;
  expected.speed = 30.5;
  expected.power = 250;
  EXPECT_EQ(ble::drivers::PowerMeterAdapter::to_trainer_measurements(cpp), expected);
}

}  // namespace

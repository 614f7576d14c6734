/*
 * Checks the FE-C codec and client, from single frames up to confirmed commands. Tables pair hex
 * text with decoded values: decode_frame checks the framing, the page decoders read the eight
 * bytes it leaves, and the encoders are compared the other way round as to_hex text. FecClient is
 * first driven without a link, by handing frames to handle_notification, and then against a
 * simulated trainer reached through SimRadioFixture. In those later tests notifications are
 * started before the first command, and the trainer's state is read and changed through on_loop.
 */
#include "ble/codec/fec_codec.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ble/protocols/fec.h"
#include "ble/stack/sim/fec_trainer.h"
#include "support/hex.h"
#include "support/refusals.h"
#include "support/scripted_peripheral.h"
#include "support/sim_radio_fixture.h"

using namespace tavrin;
using namespace tavrin::ble::protocols::fec;
using namespace tavrin::testing;
namespace sim = tavrin::ble::stack::sim;

namespace {

// Strips sync byte, length, message id, channel and checksum, leaving the eight page bytes. The
// text must be a frame decode_frame accepts, because the result is taken with value() and no
// check; tests that expect a refused frame call decode_frame themselves.
ble::codec::fec::Page page_of(const char* frame_bytes) { return ble::codec::fec::decode_frame(hex_bytes(frame_bytes)).value().page; }

// ---------------------------------------------------------------- Framing

TEST(FecFrames, OnlyWholeDataMessagesWithAMatchingChecksumAreRead) {
  // A frame is 0xA4, a length, a message id, then the channel and eight page bytes that the length
  // 9 counts, and last the XOR of all bytes before it. In the first row A4^09^4E^05^10^19 gives
  // EF, the zeros change nothing, and ^FF^24 gives 34. The A5 row ends in 35, which is the right
  // XOR for its own bytes, so only the sync byte can get it refused.
  const std::pair<const char*, std::optional<ble::codec::fec::Frame>> cases[] = {
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34", ble::codec::fec::Frame{0x4E, 5, {0x10, 0x19, 0, 0, 0, 0, 0xFF, 0x24}}},
      {"A4 09 4E 01 19 4C FF 25 D2 6B 00 20 F4", ble::codec::fec::Frame{0x4E, 1, {0x19, 0x4C, 0xFF, 0x25, 0xD2, 0x6B, 0x00, 0x20}}},
      {"A4 09 4F 05 31 FF FF FF FF FF 20 03 0A", ble::codec::fec::Frame{0x4F, 5, {0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x03}}},
      {"A4 09 4E 05 10 19 00 00 00 00 FF 14 34", std::nullopt},     // checksum of another page
      {"A4 09 4F 05 46 FF FF FF FF 80 33 01 47", std::nullopt},     // checksum that is neither XOR nor sum
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24", std::nullopt},        // cut short
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34 00", std::nullopt},  // longer than its length says
      {"A5 09 4E 05 10 19 00 00 00 00 FF 24 35", std::nullopt},     // no sync byte
      {"A4 03 40 05 4F 00 A1", std::nullopt},                       // a channel event, not data
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::fec::decode_frame(hex_bytes(bytes)).as_optional(), expected) << bytes;
}

// ---------------------------------------------------------------- Trainer pages

TEST(FecPages, GeneralFeDataFromRealTrainers) {
  // Byte 1 is the equipment type (0x19 = 25) and byte 2 the raw elapsed count, still in quarter
  // seconds at this level. Byte 7 holds two things: 0x24 is state 2 in the high nibble and, in the
  // low one, the 0x4 bit that says distance is being counted. Heart rate is not named in the
  // expected values because 0xFF must decode to an absent value.
  const std::pair<const char*, ble::codec::fec::GeneralFePage> cases[] = {
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34",
       {.equipment_type = 25, .elapsed_time = 0, .distance = 0, .distance_enabled = true, .speed = 0.0, .fe_state = 2}},
      {"A4 09 4E 05 10 19 04 00 00 00 FF 24 30",
       {.equipment_type = 25, .elapsed_time = 4, .distance = 0, .distance_enabled = true, .speed = 0.0, .fe_state = 2}},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::fec::decode_general_fe_data(page_of(bytes)).as_optional(), expected) << bytes;

  // Speed in 0.001 m/s becomes km/h; 0xFFFF speed and 0xFF heart rate are
  // "invalid".
  const auto moving = ble::codec::fec::decode_general_fe_data({0x10, 0x19, 0x20, 0x81, 0x88, 0x1B, 0x8C, 0x34}).value();
  // The speed bytes 88 1B are little-endian: 0x1B88 = 7048, so 7.048 m/s, which times 3.6 is
  // 25.3728 km/h.
  EXPECT_DOUBLE_EQ(*moving.speed, 7.048 * 3.6);
  EXPECT_EQ(moving.heart_rate, 140);
  EXPECT_EQ(moving.distance, 0x81);
  EXPECT_EQ(moving.fe_state, 3);
  // Byte 7 is 0x20 here, so the distance bit is clear. The distance byte is 0 as well, and only
  // that bit tells "not counting" from a true distance of zero.
  const auto blank = ble::codec::fec::decode_general_fe_data({0x10, 0x19, 0, 0, 0xFF, 0xFF, 0xFF, 0x20}).value();
  EXPECT_FALSE(blank.speed);
  EXPECT_FALSE(blank.heart_rate);
  EXPECT_FALSE(blank.distance_enabled);
}

TEST(FecPages, SpecificTrainerDataFromRealTrainers) {
  // The accumulated power is a little-endian 16-bit count: 31 01 is 0x0131 = 305 and CE 52 is
  // 0x52CE = 21198. In the second row byte 6 is 0x40, which must give status 4 and leave the power
  // at 0 rather than add 0x4000 to it.
  const std::pair<const char*, ble::codec::fec::SpecificTrainerPage> cases[] = {
      {"A4 09 4E 05 19 D5 00 31 01 00 00 20 3A",
       {.update_event_count = 213, .instantaneous_cadence = 0, .accumulated_power = 305, .instantaneous_power = 0,
        .trainer_status = 0, .fe_state = 2}},
      {"A4 09 4E 05 19 04 00 CE 52 00 40 20 07",
       {.update_event_count = 4, .instantaneous_cadence = 0, .accumulated_power = 21198, .instantaneous_power = 0,
        .trainer_status = 4, .fe_state = 2}},
      // Cadence 0xFF is invalid; power is 12 bits under the status nibble.
      {"A4 09 4E 01 19 4C FF 25 D2 6B 00 20 F4",
       {.update_event_count = 76, .accumulated_power = 53797, .instantaneous_power = 107, .fe_state = 2}},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::fec::decode_specific_trainer_data(page_of(bytes)).as_optional(), expected) << bytes;

  // Bytes 5E 41 share one byte between two fields: the low nibble of 0x41 goes on top of 0x5E to
  // give 0x15E = 350 W, and the high nibble 4 is the status.
  const auto strong = ble::codec::fec::decode_specific_trainer_data({0x19, 1, 95, 0, 0, 0x5E, 0x41, 0x30}).value();
  EXPECT_EQ(strong.instantaneous_power, 0x15E);
  EXPECT_EQ(strong.trainer_status, 4);
  // Bytes FF 0F give the twelve-bit value 0xFFF, which marks the power as invalid. The status
  // nibble is 0 here, so the marker has to be looked for after the nibble is masked off, not as
  // 0xFFFF.
  EXPECT_FALSE(ble::codec::fec::decode_specific_trainer_data({0x19, 1, 95, 0, 0, 0xFF, 0x0F, 0x30})->instantaneous_power);
}

TEST(FecPages, OtherPagesAreNotReadAsTrainerData) {
  // These frames are well formed, so page_of succeeds and the refusal must come from the page
  // decoders, which go by the page number in byte 0: 0xFB, 0x47 and 0x50 are neither 0x10 nor
  // 0x19.
  for (const char* bytes : {"A4 09 4E 05 FB 00 07 04 00 08 04 00 12", "A4 09 4E 05 47 FF FF FF 01 00 00 20 7F",
                            "A4 09 4E 05 50 FF FF 01 59 00 F0 0A 14"}) {
    EXPECT_FALSE(ble::codec::fec::decode_general_fe_data(page_of(bytes))) << bytes;
    EXPECT_FALSE(ble::codec::fec::decode_specific_trainer_data(page_of(bytes))) << bytes;
  }
}

// ---------------------------------------------------------------- Control pages

TEST(FecControlPages, EncodeWithTheProfilesResolutionsAndOffsets) {
  // Wraps a page as the acknowledged message 0x4F on channel 5. The first four rows below use it
  // and so cover the checksum too; the others compare the bare page.
  auto frame = [](const ble::codec::fec::Page& page) { return to_hex(ble::codec::fec::encode_frame({ble::codec::fec::ACKNOWLEDGED_DATA, ble::codec::fec::CHANNEL, page})); };
  // Power goes in quarter watts: 200 W is 800 = 0x0320, sent as 20 03. Resistance goes in half
  // percents, so 30 % is 60 = 0x3C. Grade is shifted by 200 % and counted in 0.01 %: 5 % is 20500
  // = 0x5014, and -2.5 % is 19750 = 0x4D26. Rolling resistance counts in 0.00005, so 0.004 is 80 =
  // 0x50. Wind speed is shifted by 127, so -10 km/h is 117 = 0x75, and both wind coefficient and
  // drafting factor count in 0.01.
  const std::pair<std::string, const char*> cases[] = {
      {frame(ble::codec::fec::encode_target_power(200)), "A4 09 4F 05 31 FF FF FF FF FF 20 03 0A"},
      {frame(ble::codec::fec::encode_basic_resistance(30)), "A4 09 4F 05 30 FF FF FF FF FF FF 3C EB"},
      {frame(ble::codec::fec::encode_track_resistance({5.0, 0.004})), "A4 09 4F 05 33 FF FF FF FF 14 50 50 C0"},
      {frame(ble::codec::fec::encode_track_resistance({0.0, 0.0033})), "A4 09 4F 05 33 FF FF FF FF 20 4E 42 F8"},
      {to_hex(ble::codec::fec::encode_track_resistance({-2.5, 0.0004})), "33 FF FF FF FF 26 4D 08"},
      {to_hex(ble::codec::fec::encode_wind_resistance({0.51, 0.0, 1.0})), "32 FF FF FF FF 33 7F 64"},
      // Wind speed goes in whole km/h: 3.6 km/h is sent as 4.
      {to_hex(ble::codec::fec::encode_wind_resistance({0.51, 3.6, 1.0})), "32 FF FF FF FF 33 83 64"},
      {to_hex(ble::codec::fec::encode_wind_resistance({0.4, -10.0, 0.5})), "32 FF FF FF FF 28 75 32"},
  };
  for (const auto& [encoded, expected] : cases) EXPECT_EQ(encoded, expected);
}

TEST(FecControlPages, RefuseValuesThePageCannotCarry) {
  // Each encoder call sits in a lambda so that the refusal is raised when expect_refusals runs it,
  // not while the table is built. Some limits keep the marker 0xFF free: 127 km/h is 254 after the
  // shift, and 0.0127 is 254 steps of 0.00005. The 4000 W limit is tighter than the field, which
  // could hold 16383.75 W. NaN compares false with both limits, so a plain "below or above" test
  // would let it through.
  const Refusal cases[] = {
      {[] { ble::codec::fec::encode_target_power(-1); }, "Target Power takes 0 W to 4000 W, not -1 W"},
      {[] { ble::codec::fec::encode_target_power(4000.5); }, "Target Power takes 0 W to 4000 W, not 4000.5 W"},
      {[] { ble::codec::fec::encode_basic_resistance(150); }, "Basic Resistance takes 0 % to 100 %, not 150 %"},
      {[] { ble::codec::fec::encode_wind_resistance({0.51, 130.0, 1.0}); }, "Wind Speed takes -127 km/h to 127 km/h, not 130 km/h"},
      {[] { ble::codec::fec::encode_wind_resistance({2.0, 0.0, 1.0}); },
       "Wind Resistance Coefficient takes 0 kg/m to 1.86 kg/m, not 2 kg/m"},
      {[] { ble::codec::fec::encode_track_resistance({250.0, 0.004}); }, "Grade takes -200 % to 200 %, not 250 %"},
      {[] { ble::codec::fec::encode_track_resistance({0.0, std::nan("")}); }, "Rolling Resistance takes 0 to 0.0127, not nan"},
  };
  expect_refusals(cases);
}

TEST(FecControlPages, FieldsLeftAtTheirDefaultReadAsTheProfilesDefaults) {
  // The marker must be recognised before scaling. Taken as numbers, 0xFF would be a wind speed of
  // 128 km/h and a coefficient of 2.55, and 0xFFFF a grade of 455.35 %.
  EXPECT_EQ(ble::codec::fec::decode_wind_resistance({0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).as_optional(),
            (ble::codec::fec::WindResistance{0.51, 0.0, 1.0}));
  EXPECT_EQ(ble::codec::fec::decode_track_resistance({0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).as_optional(),
            (ble::codec::fec::TrackResistance{0.0, 0.004}));
  EXPECT_EQ(ble::codec::fec::decode_track_resistance(page_of("A4 09 4F 05 33 FF FF FF FF 14 50 50 C0")).as_optional(),
            (ble::codec::fec::TrackResistance{5.0, 0.004}));
  EXPECT_EQ(ble::codec::fec::decode_target_power(page_of("A4 09 4F 05 31 FF FF FF FF FF 20 03 0A")).as_optional(), 200.0);
  // A Track Resistance page also has bytes in the places where a power would be, 50 50, so the
  // page number has to be checked before they are read as 0x5050 quarter watts.
  EXPECT_FALSE(ble::codec::fec::decode_target_power(page_of("A4 09 4F 05 33 FF FF FF FF 14 50 50 C0")));
}

// Builds a page from bare page bytes, with no frame and so no checksum involved. Short text leaves
// the rest of the page zero. The text must not hold more than eight bytes, since std::copy stops
// at the end of its source and not at the end of the page.
ble::codec::fec::Page page_hex(const char* bytes) {
  ble::codec::fec::Page page{};
  const auto raw = hex_bytes(bytes);
  std::copy(raw.begin(), raw.end(), page.begin());
  return page;
}

// Page 55 carries the rider and the bike: weights, wheel and gear, each
// with its own resolution and "invalid" marker, and byte 4 split between
// the wheel's millimetres and the bike weight's low nibble.
struct UserConfigurationCase {
  ble::codec::fec::UserConfiguration user;
  // The eight page bytes as to_hex writes them. The same row serves both directions: encoding user
  // must give this text, and decoding this text must give user.
  const char* page;
};

// First row: 75 kg in 0.01 kg is 7500 = 0x1D4C, sent as 4C 1D. 9 kg in 0.05 kg is 180 = 0x0B4,
// whose low nibble 4 goes to the top of byte 4 and whose rest, 0x0B, is byte 5. The 0.668 m wheel
// is 66 cm (0x42) in byte 6 and 8 mm in the low nibble of byte 4, hence 0x48. Gear 3.0 in steps of
// 0.03 is 100 = 0x64. An absent gear is 00, not FF, so FF is a real gear of 7.65 in the last row.
const UserConfigurationCase USER_CONFIGURATIONS[] = {
    {{75.0, 9.0, 0.668, 3.0}, "37 4C 1D FF 48 0B 42 64"},
    {{}, "37 FF FF FF FF FF FF 00"},
    {{70.0, {}, {}, {}}, "37 58 1B FF FF FF FF 00"},
    {{{}, {}, 0.622, {}}, "37 FF FF FF F2 FF 3E 00"},
    {{82.45, 7.8, 0.7, 2.88}, "37 35 20 FF C0 09 46 60"},
    {{0.0, 0.0, 0.0, 0.03}, "37 00 00 FF 00 00 00 01"},
    {{655.34, 50.0, 2.54, 7.65}, "37 FE FF FF 80 3E FE FF"},
};

void expect_same_configuration(const ble::codec::fec::UserConfiguration& got, const ble::codec::fec::UserConfiguration& expected, const char* page) {
  const auto matches = [&](const std::optional<double>& a, const std::optional<double>& b, double step,
                           const char* name) {
    // Both sides must be present or both absent before either is dereferenced. A failed ASSERT
    // returns from the lambda only, so the other fields are still compared.
    ASSERT_EQ(a.has_value(), b.has_value()) << name << " of " << page;
    if (a) {
      EXPECT_NEAR(*a, *b, step / 2) << name << " of " << page;
    }
  };
  matches(got.user_weight, expected.user_weight, 0.01, "user weight");
  matches(got.bike_weight, expected.bike_weight, 0.05, "bike weight");
  matches(got.wheel_diameter, expected.wheel_diameter, 0.001, "wheel diameter");
  matches(got.gear_ratio, expected.gear_ratio, 0.03, "gear ratio");
}

TEST(FecUserConfigurationPage, EncodesEachFieldWithItsResolutionAndMarker) {
  for (const auto& [user, page] : USER_CONFIGURATIONS) EXPECT_EQ(to_hex(encode_user_configuration(user)), page);
  // The same page as the first row of the table, now framed, so that the checksum is covered for a
  // page whose bytes are nearly all in use.
  EXPECT_EQ(to_hex(ble::codec::fec::encode_frame({ble::codec::fec::ACKNOWLEDGED_DATA, ble::codec::fec::CHANNEL, ble::codec::fec::encode_user_configuration({75.0, 9.0, 0.668, 3.0})})),
            "A4 09 4F 05 37 4C 1D FF 48 0B 42 64 1B");
}

TEST(FecUserConfigurationPage, ReadsBackWhatWasSent) {
  // The rows with absent fields matter most here: an absent user weight is FF FF and must come
  // back as no value, not as 65535 steps of 0.01 kg, which would be 655.35 kg.
  for (const auto& [user, page] : USER_CONFIGURATIONS)
    expect_same_configuration(ble::codec::fec::decode_user_configuration(page_hex(page)).value(), user, page);
  // A wheel diameter without its millimetres is whole centimetres; other
  // pages are not read as a user configuration.
  expect_same_configuration(ble::codec::fec::decode_user_configuration(page_hex("37 FF FF FF FF FF 42 00")).value(),
                            {{}, {}, 0.66, {}}, "offset invalid");
  EXPECT_FALSE(ble::codec::fec::decode_user_configuration(page_hex("33 FF FF FF FF 14 50 50")));
  EXPECT_EQ(ble::codec::fec::page_name(ble::codec::fec::page_number::user_configuration), "User Configuration");
}

TEST(FecUserConfigurationPage, RefusesValuesThePageCannotCarry) {
  // The upper limits follow from the markers: 655.34 kg is 0xFFFE and 2.54 m is 254 cm, one below
  // the value that means absent. A gear ratio of 0 is refused because it would be sent as 00 and
  // read back as no gear at all.
  const Refusal cases[] = {
      {[] { ble::codec::fec::encode_user_configuration({700.0, {}, {}, {}}); }, "User Weight takes 0 kg to 655.34 kg, not 700 kg"},
      {[] { ble::codec::fec::encode_user_configuration({-1.0, {}, {}, {}}); }, "User Weight takes 0 kg to 655.34 kg, not -1 kg"},
      {[] { ble::codec::fec::encode_user_configuration({{}, 60.0, {}, {}}); }, "Bicycle Weight takes 0 kg to 50 kg, not 60 kg"},
      {[] { ble::codec::fec::encode_user_configuration({{}, {}, 3.0, {}}); }, "Bicycle Wheel Diameter takes 0 m to 2.54 m, not 3 m"},
      {[] { ble::codec::fec::encode_user_configuration({{}, {}, {}, 0.0}); }, "Gear Ratio takes 0.03 to 7.65, not 0"},
      {[] { ble::codec::fec::encode_user_configuration({std::nan(""), {}, {}, {}}); }, "User Weight takes 0 kg to 655.34 kg, not nan kg"},
  };
  expect_refusals(cases);
}

// ---------------------------------------------------------------- Request, capabilities, command status

TEST(FecRequestDataPage, GoesOutAsTheBleClientsSendItAndReadsBack) {
  // Byte 0 is the request page 0x46, byte 6 the page wanted (0x47 for the command status, 0x36 for
  // the capabilities) and the final 01 the command type.
  EXPECT_EQ(to_hex(ble::codec::fec::encode_frame({ble::codec::fec::ACKNOWLEDGED_DATA, ble::codec::fec::CHANNEL, ble::codec::fec::encode_request_data_page(ble::codec::fec::page_number::command_status)})),
            "A4 09 4F 05 46 FF FF FF FF 80 47 01 67");
  EXPECT_EQ(to_hex(ble::codec::fec::encode_request_data_page(ble::codec::fec::page_number::capabilities)), "46 FF FF FF FF 80 36 01");
  // Only the first and last bytes decide whether this is a request that can be read; the count in
  // byte 5 may be 0x80 or 1 without changing the answer. The result is the wanted page number,
  // 0x33 = 51 or 0x36 = 54.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"46 FF FF FF FF 80 33 01", 51},   // simcline's request for page 51 (its frame checksum is wrong)
      {"46 FF FF FF FF 01 36 01", 54},   // a count instead of 0x80
      {"46 FF FF FF FF 80 47 02", std::nullopt},  // command type other than "request data page"
      {"47 FF FF FF FF 80 47 01", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(ble::codec::fec::decode_request_data_page(page_hex(bytes)).as_optional(), expected) << bytes;
}

TEST(FecCapabilitiesPage, GivesTheMaximumResistanceAndTheModes) {
  // The maximum is little-endian in bytes 5 and 6: E8 03 is 1000, and FF FF means no maximum was
  // given. The low three bits of byte 7 are the three flags in order, so 05 gives true, false,
  // true.
  struct Case {
    const char* bytes;
    std::optional<ble::codec::fec::Capabilities> expected;
    bool as_encoded;  // the bytes encode_capabilities gives for it
  } const cases[] = {
      {"36 FF FF FF FF E8 03 07", ble::codec::fec::Capabilities{1000, true, true, true}, true},
      {"36 FF FF FF FF FF FF 02", ble::codec::fec::Capabilities{std::nullopt, false, true, false}, true},
      {"36 00 00 00 00 00 00 05", ble::codec::fec::Capabilities{0, true, false, true}, false},       // reserved bytes not checked
      {"36 FF FF FF FF 10 27 F8", ble::codec::fec::Capabilities{10000, false, false, false}, false},  // reserved bits ignored
      {"47 FF FF FF 01 00 00 20", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ble::codec::fec::decode_capabilities(page_hex(c.bytes)).as_optional(), c.expected) << c.bytes;
    // Decoding drops the reserved bytes and bits, and encoding fills them in one fixed way. A row
    // with zeros there or with 0xF8 as its last byte can therefore be read but not reproduced.
    if (c.as_encoded) {
      EXPECT_EQ(to_hex(encode_capabilities(*c.expected)), c.bytes);
    }
  }
}

TEST(FecCommandStatusPage, ReadsWhatTheTrainerLastReceived) {
  // After the page number 0x47 come the last command's page, its sequence number, the result and
  // four bytes of that command's data. FF means absent for the first two, but the result stays the
  // plain number 255.
  const std::pair<const char*, std::optional<ble::codec::fec::CommandStatus>> cases[] = {
      // A Tacx NEO 2T before any command: no command, no sequence, no status.
      {"A4 09 4E 05 47 FF FF FF 01 00 00 20 7F",
       ble::codec::fec::CommandStatus{std::nullopt, std::nullopt, 255, {0x01, 0x00, 0x00, 0x20}}},
      // Target power 200 W taken.
      {"A4 09 4E 05 47 31 FF 00 FF FF 20 03 4C", ble::codec::fec::CommandStatus{0x31, std::nullopt, 0, {0xFF, 0xFF, 0x20, 0x03}}},
      // Track resistance rejected, with a sequence number.
      {"A4 09 4E 05 47 33 05 03 FF 14 50 50 7F", ble::codec::fec::CommandStatus{0x33, 5, 3, {0xFF, 0x14, 0x50, 0x50}}},
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    const auto frame = ble::codec::fec::decode_frame(hex_bytes(bytes));
    // The last row is a good frame with a different page, so the framing has to pass for all rows
    // and the nullopt must come from decode_command_status.
    ASSERT_TRUE(frame) << bytes;
    EXPECT_EQ(ble::codec::fec::decode_command_status(frame->page).as_optional(), expected) << bytes;
    if (expected) {
      // Absent values have to go out as FF again, and the message is sent as broadcast data, 0x4E,
      // where commands use 0x4F.
      EXPECT_EQ(to_hex(ble::codec::fec::encode_frame({ble::codec::fec::BROADCAST_DATA, 5, encode_command_status(*expected)})), bytes);
    }
  }
}

TEST(FecCommandStatusPage, ReportsOnACommandOnlyWithItsPageAndValues) {
  const ble::codec::fec::Page power = ble::codec::fec::encode_target_power(200);
  const ble::codec::fec::Page resistance = ble::codec::fec::encode_basic_resistance(30);
  const ble::codec::fec::Page track = ble::codec::fec::encode_track_resistance({5.0, 0.004});
  const ble::codec::fec::Page user = ble::codec::fec::encode_user_configuration({75.0, 9.0, 0.668, 3.0});
  // command_status_for echoes the last four bytes of the command page as the status data. For 200
  // W the page is 31 FF FF FF FF FF 20 03, so the data is FF FF 20 03.
  const ble::codec::fec::CommandStatus passed = command_status_for(power, ble::codec::fec::CommandResult::pass);
  EXPECT_EQ(passed, (ble::codec::fec::CommandStatus{0x31, std::nullopt, 0, {0xFF, 0xFF, 0x20, 0x03}}));
  // reports_on needs the same page number and the same values, but only in the bytes that the page
  // really uses. For power these are the last two, so 150 W (58 02) does not pass for 200 W (20
  // 03). For the other bike, 9.5 kg is 190 = 0x0BE, which differs from 9 kg (0x0B4) only in the
  // high nibble of byte 4. The rider's weight sits in bytes 1 and 2, which a status does not
  // carry, so it cannot be compared.
  struct Case {
    const char* name;
    ble::codec::fec::CommandStatus status;
    const ble::codec::fec::Page& command;
    bool reports;
  } const cases[] = {
      {"the status of that very page", passed, power, true},
      {"a trainer that fills the reserved bytes otherwise",
       ble::codec::fec::CommandStatus{0x31, 7, 0, {0x00, 0x00, 0x20, 0x03}}, power, true},
      {"an earlier target of the same page", command_status_for(ble::codec::fec::encode_target_power(150), ble::codec::fec::CommandResult::pass), power,
       false},
      {"another page", passed, track, false},
      {"no command received", ble::codec::fec::CommandStatus{}, power, false},
      {"basic resistance compares its one byte", ble::codec::fec::CommandStatus{0x30, std::nullopt, 0, {0, 0, 0, 0x3C}}, resistance,
       true},
      {"track resistance compares grade and rolling resistance",
       command_status_for(ble::codec::fec::encode_track_resistance({5.0, 0.0033}), ble::codec::fec::CommandResult::pass), track, false},
      {"user configuration compares the bike weight, wheel and gear", command_status_for(user, ble::codec::fec::CommandResult::pass),
       user, true},
      {"another bike on the same rider",
       command_status_for(ble::codec::fec::encode_user_configuration({75.0, 9.5, 0.668, 3.0}), ble::codec::fec::CommandResult::pass), user, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reports_on(c.status, c.command), c.reports) << c.name;
}

// ---------------------------------------------------------------- Rollover

TEST(FecRolloverTotal, CountsOnAcrossEveryWrap) {
  // The first count is taken as the total; each later one adds its distance from the previous
  // count modulo 256. From 250 to 3 that is 9, giving 259, and from 10 to 5 it is 251, giving 261.
  // A repeated count adds nothing. Because only the remainder is seen, counts must arrive at least
  // once per turn for the total to be right.
  const std::pair<std::vector<std::uint32_t>, std::vector<std::uint64_t>> cases[] = {
      {{250, 3, 10}, {250, 259, 266}},
      {{255, 0}, {255, 256}},
      {{7, 7, 7}, {7, 7, 7}},
      {{10, 5}, {10, 261}},  // a step back is a nearly full turn, never a negative one
      {{0, 128, 0, 128, 0}, {0, 128, 256, 384, 512}},
  };
  for (const auto& [counts, totals] : cases) {
    // The running total remembers the last count, so each row needs a fresh one.
    ble::codec::fec::RolloverTotal total(256);
    std::vector<std::uint64_t> seen;
    for (auto c : counts) seen.push_back(total.add(c));
    EXPECT_EQ(seen, totals);
  }
}

// ---------------------------------------------------------------- Client

// The client turns General FE Data pages into totals: distance in metres and
// elapsed time in seconds across their 256 m and 64 s rollovers.
TEST(FecClientPages, GeneralFeDataBecomesTotals) {
  // No link is needed, since frames are handed straight to handle_notification and nothing is
  // sent. The handlers have run by the time it returns, which is why the results can be checked
  // directly afterwards.
  FecClient client(nullptr);
  std::vector<GeneralFeData> seen;
  std::vector<ble::codec::fec::SpecificTrainerPage> trainer_pages;
  client.set_general_fe_handler([&](const GeneralFeData& d) { seen.push_back(d); });
  client.set_specific_trainer_handler([&](const ble::codec::fec::SpecificTrainerPage& p) { trainer_pages.push_back(p); });

  // Takes the raw page values: elapsed in quarter seconds and distance in metres, both one byte
  // that wraps at 256.
  auto feed = [&](std::uint8_t elapsed, std::uint8_t distance, bool distance_enabled) {
    ble::codec::fec::GeneralFePage page{.elapsed_time = elapsed, .distance = distance, .distance_enabled = distance_enabled,
                       .speed = 30.0, .heart_rate = 120};
    client.handle_notification(ble::codec::fec::encode_frame({ble::codec::fec::BROADCAST_DATA, ble::codec::fec::CHANNEL, encode_general_fe_data(page)}));
  };
  feed(51, 200, true);   // 12.75 s, 200 m
  feed(250, 250, true);  // 62.5 s
  // Both counters wrap in this step. Elapsed goes from 250 to 4, which adds 10 to make 260 quarter
  // seconds, or 65 s; distance goes from 250 to 10, which adds 16 to make 266 m.
  feed(4, 10, true);     // 65 s, 266 m
  // Time goes on to 264 quarter seconds, or 66 s. The distance must become absent: counting the 0
  // would look like another wrap and give 512 m.
  feed(8, 0, false);     // the trainer stops counting distance
  client.handle_notification(hex_bytes("A4 09 4E 05 10 19 00 00 00 00 FF 14 34"));  // damaged: dropped
  client.handle_notification(hex_bytes("A4 09 4E 05 FB 00 07 04 00 08 04 00 12"));  // another page: dropped
  client.handle_notification(hex_bytes("A4 09 4E 05 19 D5 00 31 01 00 00 20 3A"));

  // Four pages were fed, so the damaged frame and the two frames with other pages must not have
  // reached this handler. It is an ASSERT because the elements are indexed next.
  ASSERT_EQ(seen.size(), 4u);
  // 30 km/h is 8333.3 mm/s and is sent as 8333, which reads back as 29.9988 km/h. Half a step of
  // 0.001 m/s is 0.0018 km/h, just inside the tolerance.
  EXPECT_NEAR(seen[0].speed.value(), 30.0, 0.002);  // sent in mm/s
  EXPECT_EQ(seen[0].distance, 200);
  EXPECT_EQ(seen[0].heart_rate, 120);
  EXPECT_EQ(seen[0].elapsed_time, 12.75);
  EXPECT_EQ(seen[1].elapsed_time, 62.5);
  EXPECT_EQ(seen[1].distance, 250);
  EXPECT_EQ(seen[2].elapsed_time, 65.0);
  EXPECT_EQ(seen[2].distance, 266);
  EXPECT_EQ(seen[3].elapsed_time, 66.0);
  EXPECT_FALSE(seen[3].distance);
  ASSERT_EQ(trainer_pages.size(), 1u);
  EXPECT_EQ(trainer_pages[0].update_event_count, 213);
}

// ---------------------------------------------------------------- Command confirmation

class FecClientTest : public ::testing::Test, protected SimRadioFixture {
 protected:
  // The SimRadioFixture base is built before this body runs, so connect and run can be used here.
  // Notifications are started at once because command statuses and requested pages reach the
  // client as notifications.
  FecClientTest() : trainer(std::make_shared<ble::stack::sim::FecTrainer>("C0:FF:EE:00:11:01", "Tacx Sim FE-C")) {
    client = std::make_unique<FecClient>(connect(trainer));
    run<void>([this] { return client->start_notifications(); });
  }
  // The links are dropped first, then the client is destroyed through on_loop. Left to the member
  // destructors it would be destroyed outside the loop that its coroutines run on.
  ~FecClientTest() override {
    drop_all_links();
    on_loop([this] { client.reset(); });
  }
  // Copies the list inside on_loop so that it is not read while the trainer may be adding to it.
  // The list is never cleared here, so a test sees all requests made since its trainer was built.
  std::vector<std::uint8_t> requested() {
    std::vector<std::uint8_t> out;
    on_loop([&] { out = trainer->pages_requested(); });
    return out;
  }

  std::shared_ptr<ble::stack::sim::FecTrainer> trainer;
  std::unique_ptr<FecClient> client;
};

TEST_F(FecClientTest, ACommandCountsOnceItsStatusReportsItAskingOnlyWhenTheStatusDoesNotCome) {
  EXPECT_EQ(failure_of([this] { return client->set_target_power(200); }), "");
  EXPECT_TRUE(requested().empty()) << "the trainer reported on its own";
  // From here the trainer sends no status by itself, and the client has to ask for page 71. The
  // list compared below then holds exactly one request, which also shows that the first command
  // made none.
  on_loop([this] { trainer->announce_command_status = false; });
  EXPECT_EQ(failure_of([this] { return client->set_track_resistance({5.0, 0.004}); }), "");
  EXPECT_EQ(requested(), (std::vector<std::uint8_t>{ble::codec::fec::page_number::command_status}));
  on_loop([this] { EXPECT_EQ(trainer->track_resistance(), (ble::codec::fec::TrackResistance{5.0, 0.004})); });
}

TEST_F(FecClientTest, ARefusedOrUnconfirmedCommandFailsSayingWhich) {
  struct Case {
    // Applied to the fixture's one trainer and not undone between rows. The two refusals name
    // different pages and do not meet, but switching off confirmation stays in force for any row
    // placed after it.
    std::function<void(ble::stack::sim::FecTrainer&)> fault;
    std::function<net::awaitable<void>(FecClient&)> command;
    const char* failure;
  } const cases[] = {
      {[](auto& t) { t.refuse[ble::codec::fec::page_number::target_power] = ble::codec::fec::CommandResult::rejected; },
       [](auto& c) { return c.set_target_power(300); }, "Target Power failed: Rejected"},
      {[](auto& t) { t.refuse[ble::codec::fec::page_number::wind_resistance] = ble::codec::fec::CommandResult::not_supported; },
       [](auto& c) { return c.set_wind_resistance({0.51, 0.0, 1.0}); }, "Wind Resistance failed: Not Supported"},
      {[](auto& t) { t.confirm_commands = false; }, [](auto& c) { return c.set_basic_resistance(30); },
       "Basic Resistance was not confirmed by the trainer within 1.5 s"},
  };
  for (const auto& c : cases) {
    on_loop([&] { c.fault(*trainer); });
    // The client must also come through a failed command in working order, since the next row uses
    // the same one.
    EXPECT_EQ(failure_of([&] { return c.command(*client); }), c.failure);
  }
  // The unconfirmed command asked for its status before giving up.
  EXPECT_EQ(requested(), (std::vector<std::uint8_t>{ble::codec::fec::page_number::command_status}));
}

TEST_F(FecClientTest, CapabilitiesComeOnRequestOrNotAtAll) {
  // The capabilities come back as an optional, so a trainer that stays silent gives nullopt and
  // not a failure that run would pass on.
  const auto read = [this](FecClient& c) {
    return run<std::optional<ble::codec::fec::Capabilities>>([&c] { return c.read_capabilities(); });
  };
  EXPECT_EQ(read(*client), (ble::codec::fec::Capabilities{1000, true, true, true}));
  EXPECT_EQ(requested(), (std::vector<std::uint8_t>{ble::codec::fec::page_number::capabilities}));

  // This peripheral has the FE-C service with its notify and write characteristics, so connecting
  // and starting notifications succeed, but it is given no answers to send.
  auto silent = std::make_shared<ScriptedPeripheral>("C0:FF:EE:00:11:02", "Scripted",
                                                     std::vector<std::string>{ble::stack::fec::SERVICE_UUID},
                                                     std::vector<std::string>{ble::stack::fec::NOTIFY_UUID, ble::stack::fec::WRITE_UUID});
  auto other = std::make_unique<FecClient>(connect(silent));
  run<void>([&] { return other->start_notifications(); });
  EXPECT_EQ(read(*other), std::nullopt);
  on_loop([&] { EXPECT_EQ(silent->writes().size(), 2u) << "asked twice"; });
  // Destroyed through on_loop for the same reason as the fixture's client; at the end of the scope
  // it would otherwise be destroyed outside the loop and while its link is still up.
  on_loop([&] { other.reset(); });
}

}  // namespace

/*
 * Tests the FE-C codec in both directions and the client built on it. Incoming bytes pass through
 * decode_frame, which checks the framing, and then through a page decoder that answers only for
 * its own page number; outgoing values become a page first and a frame second. RolloverTotal turns
 * small wrapping counters into growing totals, and the client tests show the parts joined:
 * notifications go in, and handlers receive totals or whole pages.
 */
#include "ble/protocols/codec/fec_codec.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ble/protocols/fec.h"
#include "trainer_test_support.h"

using namespace tavrin;
using namespace tavrin::ble::fec;
using namespace tavrin::test;

namespace {

// value() throws on a frame that doesn't decode, so this suits only well-formed frames; a mistyped
// one fails the test instead of passing as an empty page.
Page page_of(const char* frame_bytes) { return decode_frame(hex_bytes(frame_bytes)).value().page; }

// ---------------------------------------------------------------- Framing

TEST(FecFrames, OnlyWholeDataMessagesWithAMatchingChecksumAreRead) {
  // A frame is the sync byte A4, the length 09 (channel plus eight page bytes), the message type,
  // the channel, the page and the XOR of everything before it. In the first row
  // A4^09^4E^05^10^19^FF^24 gives 34. The row starting with A5 has a matching checksum, so its
  // sync byte alone gets it refused.
  const std::pair<const char*, std::optional<Frame>> cases[] = {
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34", Frame{0x4E, 5, {0x10, 0x19, 0, 0, 0, 0, 0xFF, 0x24}}},
      {"A4 09 4E 01 19 4C FF 25 D2 6B 00 20 F4", Frame{0x4E, 1, {0x19, 0x4C, 0xFF, 0x25, 0xD2, 0x6B, 0x00, 0x20}}},
      {"A4 09 4F 05 31 FF FF FF FF FF 20 03 0A", Frame{0x4F, 5, {0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x03}}},
      {"A4 09 4E 05 10 19 00 00 00 00 FF 14 34", std::nullopt},     // checksum of another page
      {"A4 09 4F 05 46 FF FF FF FF 80 33 01 47", std::nullopt},     // checksum that is neither XOR nor sum
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24", std::nullopt},        // cut short
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34 00", std::nullopt},  // longer than its length says
      {"A5 09 4E 05 10 19 00 00 00 00 FF 24 35", std::nullopt},     // no sync byte
      {"A4 03 40 05 4F 00 A1", std::nullopt},                       // a channel event, not data
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_frame(hex_bytes(bytes)), expected) << bytes;
}

// ---------------------------------------------------------------- Trainer pages

TEST(FecPages, GeneralFeDataFromRealTrainers) {
  // The last page byte, 0x24, holds two things: the high nibble 2 is the state, and the bit 0x04
  // says that distance is counted.
  const std::pair<const char*, GeneralFePage> cases[] = {
      {"A4 09 4E 05 10 19 00 00 00 00 FF 24 34",
       {.equipment_type = 25, .elapsed_time = 0, .distance = 0, .distance_enabled = true, .speed = 0.0, .fe_state = 2}},
      {"A4 09 4E 05 10 19 04 00 00 00 FF 24 30",
       {.equipment_type = 25, .elapsed_time = 4, .distance = 0, .distance_enabled = true, .speed = 0.0, .fe_state = 2}},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_general_fe_data(page_of(bytes)), expected) << bytes;

  // Speed in 0.001 m/s becomes km/h; 0xFFFF speed and 0xFF heart rate are
  // "invalid".
  const auto moving = decode_general_fe_data({0x10, 0x19, 0x20, 0x81, 0x88, 0x1B, 0x8C, 0x34}).value();
  // The speed is little-endian: 88 1B is 0x1B88, or 7048 mm/s, which is 7.048 m/s.
  EXPECT_DOUBLE_EQ(*moving.speed, 7.048 * 3.6);
  EXPECT_EQ(moving.heart_rate, 140);
  EXPECT_EQ(moving.distance, 0x81);
  EXPECT_EQ(moving.fe_state, 3);
  const auto blank = decode_general_fe_data({0x10, 0x19, 0, 0, 0xFF, 0xFF, 0xFF, 0x20}).value();
  EXPECT_FALSE(blank.speed);
  EXPECT_FALSE(blank.heart_rate);
  // The last byte is 0x20 here, so the 0x04 bit is clear while the state is still 2.
  EXPECT_FALSE(blank.distance_enabled);
}

TEST(FecPages, SpecificTrainerDataFromRealTrainers) {
  // Accumulated power is little-endian, so 31 01 is 0x0131 = 305 and CE 52 is 0x52CE = 21198. In
  // the second row the byte 0x40 gives status 4 and adds nothing to the power.
  const std::pair<const char*, SpecificTrainerPage> cases[] = {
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
    EXPECT_EQ(decode_specific_trainer_data(page_of(bytes)), expected) << bytes;

  const auto strong = decode_specific_trainer_data({0x19, 1, 95, 0, 0, 0x5E, 0x41, 0x30}).value();
  // The low byte 0x5E and the low nibble of 0x41 make 0x15E = 350 W; the high nibble 4 is the
  // status.
  EXPECT_EQ(strong.instantaneous_power, 0x15E);
  EXPECT_EQ(strong.trainer_status, 4);
  // All twelve power bits set (FF and the low nibble of 0F) mean "invalid", not 4095 W.
  EXPECT_FALSE(decode_specific_trainer_data({0x19, 1, 95, 0, 0, 0xFF, 0x0F, 0x30})->instantaneous_power);
}

TEST(FecPages, OtherPagesAreNotReadAsTrainerData) {
  // These frames are well formed, or page_of would throw, so it is the page number that makes both
  // decoders decline.
  for (const char* bytes : {"A4 09 4E 05 FB 00 07 04 00 08 04 00 12", "A4 09 4E 05 47 FF FF FF 01 00 00 20 7F",
                            "A4 09 4E 05 50 FF FF 01 59 00 F0 0A 14"}) {
    EXPECT_FALSE(decode_general_fe_data(page_of(bytes))) << bytes;
    EXPECT_FALSE(decode_specific_trainer_data(page_of(bytes))) << bytes;
  }
}

// ---------------------------------------------------------------- Control pages

TEST(FecControlPages, EncodeWithTheProfilesResolutionsAndOffsets) {
  auto frame = [](const Page& page) { return to_hex(encode_frame({ACKNOWLEDGED_DATA, CHANNEL, page})); };
  // Worked values: 200 W in quarter watts is 800 = 0x0320, sent as 20 03. 30 % in half percents is
  // 60 = 0x3C. A grade of 5 % is (5 + 200) / 0.01 = 20500 = 0x5014, sent as 14 50, and rolling
  // resistance 0.004 / 0.00005 is 80 = 0x50. For wind, 0.51 / 0.01 is 51 = 0x33, a speed of -10 is
  // sent as -10 + 127 = 117 = 0x75, and a drafting factor of 1.0 is 100 = 0x64.
  const std::pair<std::string, const char*> cases[] = {
      {frame(encode_target_power(200)), "A4 09 4F 05 31 FF FF FF FF FF 20 03 0A"},
      {frame(encode_basic_resistance(30)), "A4 09 4F 05 30 FF FF FF FF FF FF 3C EB"},
      {frame(encode_track_resistance({5.0, 0.004})), "A4 09 4F 05 33 FF FF FF FF 14 50 50 C0"},
      {frame(encode_track_resistance({0.0, 0.0033})), "A4 09 4F 05 33 FF FF FF FF 20 4E 42 F8"},
      {to_hex(encode_track_resistance({-2.5, 0.0004})), "33 FF FF FF FF 26 4D 08"},
      {to_hex(encode_wind_resistance({0.51, 0.0, 1.0})), "32 FF FF FF FF 33 7F 64"},
      // Wind speed goes in whole km/h: 3.6 km/h is sent as 4.
      {to_hex(encode_wind_resistance({0.51, 3.6, 1.0})), "32 FF FF FF FF 33 83 64"},
      {to_hex(encode_wind_resistance({0.4, -10.0, 0.5})), "32 FF FF FF FF 28 75 32"},
  };
  for (const auto& [encoded, expected] : cases) EXPECT_EQ(encoded, expected);
}

TEST(FecControlPages, RefuseValuesThePageCannotCarry) {
  // The limits keep real values clear of 0xFF, which stands for "default": 127 + 127 is 254, and
  // 0.0127 / 0.00005 is 254 too. NaN needs a row of its own because it compares false with both
  // limits, so a plain test for too low or too high would let it through.
  const Refusal cases[] = {
      {[] { encode_target_power(-1); }, "Target Power takes 0 W to 4000 W, not -1 W"},
      {[] { encode_target_power(4000.5); }, "Target Power takes 0 W to 4000 W, not 4000.5 W"},
      {[] { encode_basic_resistance(150); }, "Basic Resistance takes 0 % to 100 %, not 150 %"},
      {[] { encode_wind_resistance({0.51, 130.0, 1.0}); }, "Wind Speed takes -127 km/h to 127 km/h, not 130 km/h"},
      {[] { encode_wind_resistance({2.0, 0.0, 1.0}); },
       "Wind Resistance Coefficient takes 0 kg/m to 1.86 kg/m, not 2 kg/m"},
      {[] { encode_track_resistance({250.0, 0.004}); }, "Grade takes -200 % to 200 %, not 250 %"},
      {[] { encode_track_resistance({0.0, std::nan("")}); }, "Rolling Resistance takes 0 to 0.0127, not nan"},
  };
  expect_refusals(cases);
}

TEST(FecControlPages, FieldsLeftAtTheirDefaultReadAsTheProfilesDefaults) {
  // 0xFF in a one-byte field, or 0xFFFF in the two-byte grade, means "use the default" and must
  // not be scaled as a number.
  EXPECT_EQ(decode_wind_resistance({0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), (WindResistance{0.51, 0.0, 1.0}));
  EXPECT_EQ(decode_track_resistance({0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), (TrackResistance{0.0, 0.004}));
  EXPECT_EQ(decode_track_resistance(page_of("A4 09 4F 05 33 FF FF FF FF 14 50 50 C0")), (TrackResistance{5.0, 0.004}));
  EXPECT_EQ(decode_target_power(page_of("A4 09 4F 05 31 FF FF FF FF FF 20 03 0A")), 200.0);
  // This is a track resistance page (0x33); its bytes must not be read as watts.
  EXPECT_FALSE(decode_target_power(page_of("A4 09 4F 05 33 FF FF FF FF 14 50 50 C0")));
}

// ---------------------------------------------------------------- Rollover

TEST(FecRolloverTotal, CountsOnAcrossEveryWrap) {
  // The first count is taken as it is, and each later one adds its forward distance modulo 256.
  // From 250 to 3 is 9 steps, giving 259, and 7 more give 266. A repeated count adds nothing, and
  // a step of exactly half a turn counts forwards.
  const std::pair<std::vector<std::uint32_t>, std::vector<std::uint64_t>> cases[] = {
      {{250, 3, 10}, {250, 259, 266}},
      {{255, 0}, {255, 256}},
      {{7, 7, 7}, {7, 7, 7}},
      {{10, 5}, {10, 261}},  // a step back is a nearly full turn, never a negative one
      {{0, 128, 0, 128, 0}, {0, 128, 256, 384, 512}},
  };
  for (const auto& [counts, totals] : cases) {
    RolloverTotal total(256);
    std::vector<std::uint64_t> seen;
    for (auto c : counts) seen.push_back(total.add(c));
    EXPECT_EQ(seen, totals);
  }
}

// ---------------------------------------------------------------- Client

// The client turns General FE Data pages into totals: distance in metres and
// elapsed time in seconds across their 256 m and 64 s rollovers.
TEST(FecClientPages, GeneralFeDataBecomesTotals) {
  FecClient client(nullptr);
  std::vector<GeneralFeData> seen;
  std::vector<SpecificTrainerPage> trainer_pages;
  // The handlers append to the vectors above, which are read right after the last page, so the
  // test expects them to be called from within handle_notification.
  client.set_general_fe_handler([&](const GeneralFeData& d) { seen.push_back(d); });
  client.set_specific_trainer_handler([&](const SpecificTrainerPage& p) { trainer_pages.push_back(p); });

  // elapsed is in quarter seconds and distance in metres, both as raw bytes that wrap at 256.
  auto feed = [&](std::uint8_t elapsed, std::uint8_t distance, bool distance_enabled) {
    GeneralFePage page{.elapsed_time = elapsed, .distance = distance, .distance_enabled = distance_enabled,
                       .speed = 30.0, .heart_rate = 120};
    client.handle_notification(encode_frame({BROADCAST_DATA, CHANNEL, encode_general_fe_data(page)}));
  };
  feed(51, 200, true);   // 12.75 s, 200 m
  feed(250, 250, true);  // 62.5 s
  feed(4, 10, true);     // 65 s, 266 m
  feed(8, 0, false);     // the trainer stops counting distance
  client.handle_notification(hex_bytes("A4 09 4E 05 10 19 00 00 00 00 FF 14 34"));  // damaged: dropped
  client.handle_notification(hex_bytes("A4 09 4E 05 FB 00 07 04 00 08 04 00 12"));  // another page: dropped
  client.handle_notification(hex_bytes("A4 09 4E 05 19 D5 00 31 01 00 00 20 3A"));

  // Only the four fed pages arrive here: the damaged frame and the other page produce nothing, and
  // the last notification goes to the trainer handler.
  ASSERT_EQ(seen.size(), 4u);
  // 30 km/h is 8333.3 mm/s, sent as 8333, which reads back as 29.9988 km/h; hence the tolerance.
  EXPECT_NEAR(seen[0].speed.value(), 30.0, 0.002);  // sent in mm/s
  EXPECT_EQ(seen[0].distance, 200);
  EXPECT_EQ(seen[0].heart_rate, 120);
  EXPECT_EQ(seen[0].elapsed_time, 12.75);
  EXPECT_EQ(seen[1].elapsed_time, 62.5);
  EXPECT_EQ(seen[1].distance, 250);
  // From 250 to 4 is 10 quarter seconds past the wrap, so 62.5 + 2.5 = 65.
  EXPECT_EQ(seen[2].elapsed_time, 65.0);
  // From 250 to 10 is 16 m past the wrap, so 250 + 16 = 266.
  EXPECT_EQ(seen[2].distance, 266);
  EXPECT_EQ(seen[3].elapsed_time, 66.0);
  // With the distance flag off, the raw 0 must not reach the total: after 10 it would count as 246
  // m more.
  EXPECT_FALSE(seen[3].distance);
  ASSERT_EQ(trainer_pages.size(), 1u);
  EXPECT_EQ(trainer_pages[0].update_event_count, 213);
}

}  // namespace

/*
 * Checks the FE-C calibration pages: the request sent to a trainer, the response with its result,
 * and the progress reported in between. The tests start from whole frames written as hex, unwrap
 * them to the page, decode that, and encode the result back to the same text. Page decoders
 * therefore see only pages from frames that decode_frame has accepted, and truncation is tested on
 * the frame.
 */
#include "ble/codec/fec_calibration.h"

#include <gtest/gtest.h>

#include "support/hex.h"

using namespace tavrin::ble::codec::fec;
using tavrin::testing::hex_bytes;
using tavrin::testing::to_hex;

namespace {

// The page of a whole frame, as it travels.
Page page_of(const char* frame) {
  const auto decoded = decode_frame(hex_bytes(frame));
  EXPECT_TRUE(decoded) << frame;
  // A bad frame is reported above, and a blank page is returned so that the caller's own checks
  // can go on without reading an empty result.
  return decoded ? decoded->page : Page{};
}

std::string frame_of(const Page& page, std::uint8_t message_id) {
  return to_hex(encode_frame({message_id, CHANNEL, page}));
}

TEST(CalibrationRequest, IsTheFrameTheTrainersTake) {
  struct Case {
    CalibrationRequest request;
    const char* frame;
  };
  // The kinds of calibration are separate bits of the page's second byte: 0x40 for the first flag,
  // 0x80 for the second, and 0xC0 for both. The last byte of the frame is the XOR of all those
  // before it, which is why it changes along with them: 99, 59, D9.
  for (const auto& c : {Case{{false, true}, "A4 09 4F 05 01 80 00 FF FF FF FF FF 99"},
                        Case{{true, false}, "A4 09 4F 05 01 40 00 FF FF FF FF FF 59"},
                        Case{{true, true}, "A4 09 4F 05 01 C0 00 FF FF FF FF FF D9"}}) {
    EXPECT_EQ(frame_of(encode_calibration_request(c.request), ACKNOWLEDGED_DATA), c.frame);
    const auto read = decode_calibration_request(page_of(c.frame));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.request);
  }
}

TEST(CalibrationResponse, ReadsWhatTheTrainerMeasured) {
  // Spin-down succeeded, 23.0 °C, no zero offset, 2650 ms.
  const auto page = page_of("A4 09 4E 05 01 80 00 60 FF FF 5A 0A 57");
  const auto response = decode_calibration_response(page);
  ASSERT_TRUE(response);
  // The temperature byte counts half degrees from -25 °C: 0x60 is 96, and 96 / 2 - 25 is 23.0. FF
  // FF stands for an absent zero offset, and 5A 0A is 0x0A5A, or 2650.
  EXPECT_EQ(*response, (CalibrationResponse{false, true, 23.0, std::nullopt, 2650}));
  EXPECT_EQ(frame_of(encode_calibration_response(*response), BROADCAST_DATA), "A4 09 4E 05 01 80 00 60 FF FF 5A 0A 57");

  // A requested calibration whose bit is clear failed; the invalid markers read as absent.
  const auto failed = decode_calibration_response(page_of(frame_of(encode_calibration_response({}), BROADCAST_DATA).c_str()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, CalibrationResponse{});
  const auto zero = decode_calibration_response(encode_calibration_response({true, false, -17.0, 512, std::nullopt}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (CalibrationResponse{true, false, -17.0, 512, std::nullopt}));
  // Here -17.0 °C becomes (-17 + 25) * 2 = 16, which is 0x10 in the page's fourth byte.
  EXPECT_EQ(encode_calibration_response({true, false, -17.0, 512, std::nullopt})[3], 0x10);
}

TEST(CalibrationProgress, ReadsTheConditionsAndTheTarget) {
  // Spin-down pending, temperature OK, speed too low, 22.0 °C, target
  // 8.900 m/s (32.04 km/h), ideal spin-down 4000 ms.
  const char* frame = "A4 09 4E 05 02 80 60 5E C4 22 A0 0F 13";
  const auto progress = decode_calibration_progress(page_of(frame));
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->spin_down_pending);
  EXPECT_FALSE(progress->zero_offset_pending);
  // Both conditions share the byte 0x60: bits 4 and 5 hold 2, temperature OK, and bits 6 and 7
  // hold 1, speed too low.
  EXPECT_EQ(progress->temperature_condition, TemperatureCondition::ok);
  EXPECT_EQ(progress->speed_condition, SpeedCondition::too_low);
  EXPECT_EQ(progress->temperature_c, 22.0);
  ASSERT_TRUE(progress->target_speed_kmh);
  // The target travels in thousandths of a metre per second: C4 22 is 8900, and 8.9 * 3.6 gives
  // 32.04 km/h. The conversion is floating point, hence the tolerance.
  EXPECT_NEAR(*progress->target_speed_kmh, 32.04, 1e-9);
  EXPECT_EQ(progress->target_spin_down_time_ms, 4000);
  EXPECT_EQ(frame_of(encode_calibration_progress(*progress), BROADCAST_DATA), frame);

  Page coast = page_of(frame);
  // Only the top two bits change, from 1 to 2; the temperature condition stays as it was.
  coast[2] = 0xA0;  // speed OK: coast now
  EXPECT_EQ(decode_calibration_progress(coast)->speed_condition, SpeedCondition::ok);
  Page unknown = page_of(frame);
  // Bytes 3 to 7 hold the temperature, the target speed and the target time, and all ones mark
  // them as unknown.
  for (std::size_t i = 3; i < 8; ++i) unknown[i] = 0xFF;
  const auto bare = decode_calibration_progress(unknown);
  EXPECT_FALSE(bare->temperature_c || bare->target_speed_kmh || bare->target_spin_down_time_ms);
}

// A decoder must check the page number before reading any field. Request and response both carry
// page number 1 and travel under different message ids, so that pair is not among those compared
// here.
TEST(CalibrationPages, OtherPagesAreNotTakenForThem) {
  const auto general = encode_general_fe_data({});
  EXPECT_FALSE(decode_calibration_request(general));
  EXPECT_FALSE(decode_calibration_response(general));
  EXPECT_FALSE(decode_calibration_progress(general));
  EXPECT_FALSE(decode_calibration_progress(encode_calibration_response({})));
  EXPECT_FALSE(decode_calibration_response(encode_calibration_progress({})));
}

// Over the air a page is one whole frame: cut anywhere, the frame is
// refused before any page decoder sees it.
TEST(CalibrationPages, EveryTruncatedFrameIsRefused) {
  for (const char* frame : {"A4 09 4E 05 01 80 00 60 FF FF 5A 0A 57", "A4 09 4E 05 02 80 60 5E C4 22 A0 0F 13"}) {
    const auto bytes = hex_bytes(frame);
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_frame(std::span(bytes).first(n))) << n;
  }
}

TEST(CalibrationPages, ValuesTheFieldsCannotCarryAreRefused) {
  // 101 °C would still fit the byte, as 252, so the limit lies on the temperature itself. The 300
  // km/h below are about 83,333 thousandths of a metre per second, more than 16 bits can hold.
  EXPECT_THROW(encode_calibration_response({true, false, 101.0}), std::out_of_range);
  EXPECT_THROW(encode_calibration_progress({.target_speed_kmh = 300.0}), std::out_of_range);
}

}  // namespace

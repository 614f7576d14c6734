// FE-C calibration pages from a peer: any frame decodes or is refused, the
// pages read without surprises (temperatures within the field's range,
// speeds not negative), and what decodes encodes back into the same page
// reading.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ble/codec/fec_calibration.h"

using namespace tavrin::ble::codec::fec;

namespace {

bool temperature_ok(const std::optional<double>& t) { return !t || (*t >= -25.0 && *t <= 102.5); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = decode_frame(std::span(data, size));
  if (!frame) return 0;
  const Page& page = frame->page;

  if (const auto response = decode_calibration_response(page)) {
    if (!temperature_ok(response->temperature_c)) std::abort();
    // Temperatures past +100 °C are legal to receive but not to send.
    if (!response->temperature_c || *response->temperature_c <= 100.0) {
      if (decode_calibration_response(encode_calibration_response(*response)).as_optional() !=
          response.as_optional())
        std::abort();
    }
    if (!decode_calibration_request(page)) std::abort();
  }
  if (const auto progress = decode_calibration_progress(page)) {
    if (!temperature_ok(progress->temperature_c)) std::abort();
    if (progress->target_speed_kmh && (!std::isfinite(*progress->target_speed_kmh) || *progress->target_speed_kmh < 0))
      std::abort();
    if (!progress->temperature_c || *progress->temperature_c <= 100.0) {
      const auto again = decode_calibration_progress(encode_calibration_progress(*progress));
      if (!again || again->speed_condition != progress->speed_condition ||
          again->temperature_condition != progress->temperature_condition ||
          again->spin_down_pending != progress->spin_down_pending ||
          again->target_spin_down_time_ms != progress->target_spin_down_time_ms)
        std::abort();
    }
  }
  if (decode_calibration_response(page) && decode_calibration_progress(page)) std::abort();
  return 0;
}

#pragma once
#include <cstdint>
#include <optional>

#include "ble/codec/decoded.h"
#include "ble/codec/fec_codec.h"

// The FE-C calibration pages: page 1, the request the app sends and the
// response the trainer sends once calibration has ended, and page 2, which
// the trainer repeats while it runs. Pure functions, as in fec_codec.h.
namespace tavrin::ble::codec::fec {

namespace page_number {
inline constexpr std::uint8_t calibration = 1;
inline constexpr std::uint8_t calibration_progress = 2;
}  // namespace page_number

// Page 1 as the app sends it: which calibrations to run.
struct CalibrationRequest {
  bool zero_offset = false;
  bool spin_down = false;

  bool operator==(const CalibrationRequest&) const = default;
};
Page encode_calibration_request(const CalibrationRequest& request);
// The trainer's reading of a request.
Decoded<CalibrationRequest> decode_calibration_request(const Page& page);

// Page 1 as the trainer sends it: which calibrations succeeded (a requested
// one whose bit is clear failed), with what the trainer measured. A field the
// trainer marks invalid is absent.
struct CalibrationResponse {
  bool zero_offset_success = false;
  bool spin_down_success = false;
  std::optional<double> temperature_c{};
  std::optional<std::uint16_t> zero_offset{};  // no unit, the trainer's own
  std::optional<std::uint16_t> spin_down_time_ms{};

  bool operator==(const CalibrationResponse&) const = default;
};
Decoded<CalibrationResponse> decode_calibration_response(const Page& page);
Page encode_calibration_response(const CalibrationResponse& response);

// The two-bit conditions of page 2.
enum class SpeedCondition : std::uint8_t { not_applicable = 0, too_low = 1, ok = 2, reserved = 3 };
enum class TemperatureCondition : std::uint8_t { not_applicable = 0, too_low = 1, ok = 2, too_high = 3 };

// Page 2: what is pending and what the rider must do.
struct CalibrationProgress {
  bool zero_offset_pending = false;
  bool spin_down_pending = false;
  TemperatureCondition temperature_condition = TemperatureCondition::not_applicable;
  SpeedCondition speed_condition = SpeedCondition::not_applicable;
  std::optional<double> temperature_c{};
  std::optional<double> target_speed_kmh{};  // the page carries 0.001 m/s
  std::optional<std::uint16_t> target_spin_down_time_ms{};

  bool operator==(const CalibrationProgress&) const = default;
};
Decoded<CalibrationProgress> decode_calibration_progress(const Page& page);
Page encode_calibration_progress(const CalibrationProgress& progress);

}  // namespace tavrin::ble::codec::fec

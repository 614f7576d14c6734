#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "ble/codec/decoded.h"
#include "ble/codec/revolution_counter.h"
#include "core/types/measurements.h"

namespace tavrin::ble::codec {

// The fields of one CSC Measurement value. Event times in 1/1024 s.
struct CscMeasurement {
  std::optional<RevolutionSample> wheel;
  std::optional<RevolutionSample> crank;  // revolutions are a 16-bit counter
};

// Reads a value laid out as the Cycling Speed and Cadence service defines
// it. Only the flags byte must exist (malformed otherwise); other bytes
// missing at the end read as zero.
Decoded<CscMeasurement> parse_csc_measurement(std::span<const std::uint8_t> value);

// Turns the successive values of one sensor into records, with the speed
// and cadence worked out from the counters' movement between two samples.
// The wheel and the crank are followed independently.
class SpeedCadenceDecoder {
 public:
  static constexpr double EVENT_TICKS_PER_S = 1024.0;

  // Malformed for an empty value, which leaves the counters as they were.
  Decoded<CscMeasurements> decode(std::span<const std::uint8_t> value, std::int64_t ts);

  double wheel_circumference = 2.096;  // m

 private:
  RevolutionCounter wheel_{0xFFFFFFFFu};
  RevolutionCounter crank_{0xFFFFu};
};

}  // namespace tavrin::ble::codec

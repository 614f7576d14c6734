#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "ble/codec/decoded.h"
#include "ble/codec/revolution_counter.h"
#include "core/types/measurements.h"

namespace tavrin::ble::codec {

// The fields of one Cycling Power Measurement value that this program uses.
struct CyclingPowerMeasurement {
  std::int16_t power = 0;                  // W
  std::optional<RevolutionSample> wheel;   // event in 1/2048 s
};

// Reads a value laid out as the Cycling Power service defines it. Every
// value parses, even an empty one: bytes missing at the end read as zero.
// So no value is malformed, and the answer is the measurement itself.
// Crank data and the fields after it are not read.
CyclingPowerMeasurement parse_cycling_power_measurement(std::span<const std::uint8_t> value);

// Turns the successive values of one meter into records, with the speed
// worked out from the wheel revolutions between two samples.
class PowerMeterDecoder {
 public:
  static constexpr double WHEEL_EVENT_TICKS_PER_S = 2048.0;

  // Never malformed, as every value parses; the answer has the shape that
  // the other sensors' decoders give.
  Decoded<CppMeasurements> decode(std::span<const std::uint8_t> value, std::int64_t ts);

  double wheel_circumference = 2.096;  // m

 private:
  RevolutionCounter wheel_{0xFFFFFFFFu};
};

}  // namespace tavrin::ble::codec

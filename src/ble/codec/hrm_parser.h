#pragma once
#include <cstdint>
#include <span>

#include "ble/codec/decoded.h"
#include "core/types/measurements.h"

namespace tavrin::ble::codec {

// Reads one Heart Rate Measurement value into a record stamped `ts`.
// Contact is flag bit 1 alone. Every byte after the energy field is taken as
// RR data, so an odd tail gives a last interval of that one byte. A 16-bit
// field cut short reads its missing bytes as zero; a value without its flags
// byte or its one-byte heart rate is malformed.
Decoded<HrmMeasurements> parse_heart_rate_measurement(std::span<const std::uint8_t> value, std::int64_t ts);

}  // namespace tavrin::ble::codec

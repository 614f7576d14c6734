// Heart Rate Measurement values from a peer: any bytes either give a record
// or a clean std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "ble/codec/hrm_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto record = tavrin::ble::parse_heart_rate_measurement(std::span(data, size), 0);
    if (record.rrIntervals && record.rrIntervals->size() > size) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}

// Heart Rate Measurement values from a peer: any bytes either give a record
// or are malformed, without reading past the end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/codec/hrm_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = tavrin::ble::codec::parse_heart_rate_measurement(std::span(data, size), 0);
  if (record && record->rrIntervals && record->rrIntervals->size() > size) __builtin_trap();
  return 0;
}

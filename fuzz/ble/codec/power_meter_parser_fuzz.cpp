// Cycling Power Measurement values from a peer, fed as one stream to one
// decoder: every value must give a record with a finite speed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/codec/power_meter_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::ble::codec::PowerMeterDecoder decoder;
  const std::span input(data, size);
  // Each value is prefixed by its length byte.
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t length = std::min<std::size_t>(input[pos], input.size() - pos - 1);
    const auto record = decoder.decode(input.subspan(pos + 1, length), 0);
    if (!record || (record->speed && !std::isfinite(*record->speed))) __builtin_trap();
    pos += 1 + length;
  }
  return 0;
}

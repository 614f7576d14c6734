// Fitness Machine values from a peer: Indoor Bike Data, control point
// answers and the range and feature reads. Any bytes decode or are refused
// without reading past the end, and a decoded Indoor Bike Data value
// encodes back into what decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "ble/codec/ftms_codec.h"

using namespace tavrin::ble::codec::ftms;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);
  decode_control_point_response(input);
  decode_control_point_request(input);
  decode_supported_power_range(input);
  decode_supported_resistance_level_range(input);
  decode_fitness_machine_feature(input);

  const auto bike = decode_indoor_bike_data(input);
  if (!bike) {
    if (size >= 2) std::abort();
    return 0;
  }
  Bytes again;
  try {
    again = encode_indoor_bike_data(*bike);
  } catch (const std::out_of_range&) {
    // Heart rate 255 and all-ones energies are legal to receive but read as
    // "not available" when sent.
    return 0;
  }
  if (decode_indoor_bike_data(again).as_optional() != bike.as_optional()) std::abort();
  return 0;
}

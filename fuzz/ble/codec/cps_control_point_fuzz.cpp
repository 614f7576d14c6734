// Cycling Power Control Point indications from a peer: any bytes decode or
// are refused without reading past the end; a successful offset
// compensation always carries its offset, and what decodes encodes back
// into bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ble/codec/cps_control_point.h"

using namespace tavrin::ble::codec::cps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);
  decode_request(input);
  const auto response = decode_response(input);
  if (!response) return 0;
  const bool compensation = response->request_op_code == 0x0C || response->request_op_code == 0x10;
  if (compensation && response->result_code == 0x01 && !response->offset) std::abort();
  if (response->offset && (*response->offset < -32768 || *response->offset > 32767)) std::abort();
  if (decode_response(encode_response(*response)).as_optional() != response.as_optional()) std::abort();
  return 0;
}

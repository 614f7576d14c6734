// What a fitness machine says of itself, from a peer: Fitness Machine
// Status, Training Status and the spin-down window. Any bytes decode or are
// refused without reading past the end, and what decodes encodes back into
// bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "ble/codec/ftms_status.h"

using namespace tavrin::ble::codec::ftms;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);

  if (const auto status = decode_machine_status(input)) {
    if (decode_machine_status(encode_machine_status(*status)).as_optional() != status.as_optional()) std::abort();
  } else if (size >= 11) {
    // Eleven bytes hold the longest parameter there is.
    std::abort();
  }

  if (const auto training = decode_training_status(input)) {
    if (decode_training_status(encode_training_status(*training)).as_optional() != training.as_optional())
      std::abort();
  } else if (size >= 2) {
    std::abort();
  }

  if (const auto window = decode_spin_down_window(input)) {
    if (window->low_kmh < 0 || window->high_kmh > 655.35) std::abort();
    if (decode_spin_down_window(encode_spin_down_window(*window)).as_optional() != window.as_optional()) std::abort();
  } else if (size >= 4) {
    std::abort();
  }
  return 0;
}

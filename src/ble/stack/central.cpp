/*
 * Gives the word for a radio state; a value outside the enum reads as "error".
 */
#include "ble/stack/central.h"

namespace tavrin::ble::stack {

const char* radio_state_name(RadioState state) {
  switch (state) {
    case RadioState::on: return "on";
    case RadioState::off: return "off";
    case RadioState::error: return "error";
  }
  return "error";
}

}  // namespace tavrin::ble::stack

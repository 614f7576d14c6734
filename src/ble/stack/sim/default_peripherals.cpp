#include "ble/stack/sim/radio.h"

namespace tavrin::ble::sim {

void add_default_peripherals(Radio&) {}

}  // namespace tavrin::ble::sim

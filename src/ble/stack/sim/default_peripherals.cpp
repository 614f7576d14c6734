/*
 * Puts one simulated peripheral of each of five kinds on a radio, each under its own fixed address
 * and name.
 */
#include "ble/stack/sim/csc_sensor.h"
#include "ble/stack/sim/fec_trainer.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/hrm_strap.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "ble/stack/sim/radio.h"

namespace tavrin::ble::stack::sim {

void add_default_peripherals(Radio& radio) {
  radio.add(std::make_shared<HrmStrap>("C0:FF:EE:00:00:01", "Sim HRM Strap"));
  radio.add(std::make_shared<CscSensor>("C0:FF:EE:00:00:02", "Sim Speed Cadence"));
  radio.add(std::make_shared<PowerMeterPeripheral>("C0:FF:EE:00:00:03", "Sim Power Meter"));
  // Both trainers have to be held by a shared_ptr, since they call shared_from_this() for their
  // timed work.
  radio.add(std::make_shared<FtmsTrainer>("C0:FF:EE:00:00:04", "Sim FTMS Trainer"));
  radio.add(std::make_shared<FecTrainer>("C0:FF:EE:00:00:05", "Tacx Sim FE-C"));
}

}  // namespace tavrin::ble::stack::sim

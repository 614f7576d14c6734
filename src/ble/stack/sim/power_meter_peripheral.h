#pragma once
#include "ble/stack/sim/calibration_script.h"
#include "ble/stack/sim/wheel_crank_sensor.h"

namespace tavrin::ble::stack::sim {

// A hub or crank power meter: Cycling Power service, Cycling Power
// Measurement values with power, wheel data (1/2048 s event times) and crank
// data (1/1024 s); its Cycling Power Feature (both kinds of data) reads.
// Its Cycling Power Control Point runs Start Offset Compensation, once its
// indications are on, and refuses the other procedures as not supported.
class PowerMeterPeripheral : public WheelCrankSensor {
 public:
  // Its rider pushes 180 W.
  PowerMeterPeripheral(std::string address, std::string name);

  std::vector<std::string> characteristics() const override;
  void on_disconnected() override;
  void on_subscribed(const std::string& characteristic) override;
  net::awaitable<void> on_write(std::string characteristic, Bytes value, bool with_response) override;

  // Test controls.
  CalibrationScript calibration;  // its zero_offset_fault
  static constexpr std::int64_t MEASURED_OFFSET = -10;

 protected:
  Bytes next_value(double step_s) override;

 private:
  void indicate(Bytes value);
  bool indications_ = false;
};

}  // namespace tavrin::ble::stack::sim

#pragma once

// Every GATT service and characteristic the program uses, in the form the
// stacks report them (lower-case 128-bit; see uuid.h). Each is written here
// and nowhere else.
namespace tavrin::ble::stack {

// Fitness Machine Service, as an indoor bike offers it.
namespace ftms {
inline constexpr const char* SERVICE_UUID = "00001826-0000-1000-8000-00805f9b34fb";
inline constexpr const char* FEATURE_UUID = "00002acc-0000-1000-8000-00805f9b34fb";
inline constexpr const char* INDOOR_BIKE_DATA_UUID = "00002ad2-0000-1000-8000-00805f9b34fb";
inline constexpr const char* SUPPORTED_INCLINATION_RANGE_UUID = "00002ad5-0000-1000-8000-00805f9b34fb";
inline constexpr const char* SUPPORTED_RESISTANCE_LEVEL_RANGE_UUID = "00002ad6-0000-1000-8000-00805f9b34fb";
inline constexpr const char* SUPPORTED_POWER_RANGE_UUID = "00002ad8-0000-1000-8000-00805f9b34fb";
inline constexpr const char* CONTROL_POINT_UUID = "00002ad9-0000-1000-8000-00805f9b34fb";
inline constexpr const char* MACHINE_STATUS_UUID = "00002ada-0000-1000-8000-00805f9b34fb";
inline constexpr const char* TRAINING_STATUS_UUID = "00002ad3-0000-1000-8000-00805f9b34fb";
}  // namespace ftms

// ANT+ FE-C carried over BLE (a vendor service: no 16-bit form).
namespace fec {
inline constexpr const char* SERVICE_UUID = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* NOTIFY_UUID = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";  // trainer to us
inline constexpr const char* WRITE_UUID = "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e";   // us to trainer
}  // namespace fec

namespace heart_rate {
inline constexpr const char* SERVICE_UUID = "0000180d-0000-1000-8000-00805f9b34fb";
inline constexpr const char* MEASUREMENT_UUID = "00002a37-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BODY_SENSOR_LOCATION_UUID = "00002a38-0000-1000-8000-00805f9b34fb";
}  // namespace heart_rate

// Cycling Speed and Cadence.
namespace csc {
inline constexpr const char* SERVICE_UUID = "00001816-0000-1000-8000-00805f9b34fb";
inline constexpr const char* MEASUREMENT_UUID = "00002a5b-0000-1000-8000-00805f9b34fb";
inline constexpr const char* FEATURE_UUID = "00002a5c-0000-1000-8000-00805f9b34fb";
}  // namespace csc

namespace cycling_power {
inline constexpr const char* SERVICE_UUID = "00001818-0000-1000-8000-00805f9b34fb";
inline constexpr const char* MEASUREMENT_UUID = "00002a63-0000-1000-8000-00805f9b34fb";
inline constexpr const char* FEATURE_UUID = "00002a65-0000-1000-8000-00805f9b34fb";
inline constexpr const char* CONTROL_POINT_UUID = "00002a66-0000-1000-8000-00805f9b34fb";
}  // namespace cycling_power

// Sensor Location, offered by both cycling services.
inline constexpr const char* SENSOR_LOCATION_UUID = "00002a5d-0000-1000-8000-00805f9b34fb";

namespace battery {
inline constexpr const char* LEVEL_UUID = "00002a19-0000-1000-8000-00805f9b34fb";
}  // namespace battery

namespace generic_access {
inline constexpr const char* DEVICE_NAME_UUID = "00002a00-0000-1000-8000-00805f9b34fb";
}  // namespace generic_access

}  // namespace tavrin::ble::stack

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::ble::stack {

// UUIDs travel as lower-case 128-bit strings
// ("00002a37-0000-1000-8000-00805f9b34fb").

// The full form of a Bluetooth SIG 16-bit UUID.
std::string uuid16(std::uint16_t short_uuid);

// Lower-cases a UUID and widens a 16- or 32-bit short form to 128 bits.
std::string normalize_uuid(std::string_view uuid);

}  // namespace tavrin::ble::stack

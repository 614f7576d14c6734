/*
 * Brings UUIDs to one lower-case 128-bit spelling, so that equal ones compare equal as strings;
 * input that is not 4 or 8 characters long is only lower-cased.
 */
#include "ble/stack/uuid.h"

#include <cstdio>

#include "core/util/text.h"

namespace tavrin::ble::stack {

std::string uuid16(std::uint16_t short_uuid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", short_uuid);
  return buf;
}

std::string normalize_uuid(std::string_view uuid) {
  std::string out = ascii_lower(uuid);
  if (out.size() == 4) return "0000" + out + "-0000-1000-8000-00805f9b34fb";
  if (out.size() == 8) return out + "-0000-1000-8000-00805f9b34fb";
  return out;
}

}  // namespace tavrin::ble::stack

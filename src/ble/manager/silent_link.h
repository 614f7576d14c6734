#pragma once
#include <optional>
#include <string_view>

#include "ble/stack/central.h"

// What the silent-link watchdog decides, apart from the links it watches.
namespace tavrin::ble::manager::silent_link {

// Seconds of silence after which a device's link is asked whether it is
// hung, when `recycles` recycles of that device came one after the other
// with no data between them: the rider's threshold for the first, then
// 30 s, 60 s and from then on 5 min, never less than the threshold. A
// device that comes back hung every time is reconnected less and less
// often instead of without end.
double recycle_wait_s(double threshold_s, int recycles) noexcept;

// The characteristic a quiet link is asked through: the first that the
// device has of the readable ones of the measurement services, then its
// battery level and its name. None: nothing on it can be read.
std::optional<std::string_view> question_for(const stack::Client& link);

}  // namespace tavrin::ble::manager::silent_link

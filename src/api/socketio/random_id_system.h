#pragma once
#include <cstdint>
#include <span>

// What random_id asks of the system; random_id_posix.cpp and
// random_id_windows.cpp answer it.
namespace tavrin::api::socketio {

// Fills `bytes` from the system's cryptographic random source; throws
// std::system_error when it fails.
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace tavrin::api::socketio

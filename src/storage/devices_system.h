#pragma once

// What the device store asks of the system beyond default_database_path
// (devices.h); devices_posix.cpp and devices_windows.cpp answer it.
namespace tavrin {

// This process's id, which names a draft store file no other process
// writes.
long process_id();

}  // namespace tavrin

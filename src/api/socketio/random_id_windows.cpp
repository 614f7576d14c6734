/*
 * Fills the span with one call to the Windows random generator and turns a failure status into an
 * exception.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <system_error>

#include "api/socketio/random_id_system.h"

namespace tavrin::api::socketio {

void fill_random(std::span<std::uint8_t> bytes) {
  // The algorithm handle must be null with this flag.
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
}

}  // namespace tavrin::api::socketio

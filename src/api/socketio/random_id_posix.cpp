/*
 * Fills the span from getrandom, looping because one call may return fewer bytes than asked for.
 */
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "api/socketio/random_id_system.h"

namespace tavrin::api::socketio {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      // A signal came before any byte was read, so the same request is repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace tavrin::api::socketio

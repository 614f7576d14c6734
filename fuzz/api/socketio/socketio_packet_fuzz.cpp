// libFuzzer target for the Socket.IO packet parser: any input is refused or
// decodes into a packet whose encoding is accepted and stable (numbers JSON
// cannot hold, such as 1e400, change on the first encoding only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/socketio/socketio_packet.h"

using namespace tavrin::api::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto packet = decode(text);
  if (!packet) return 0;
  const auto encoded = encode(*packet);
  const auto again = decode(encoded);
  if (!again || encode(*again) != encoded) std::abort();
  return 0;
}

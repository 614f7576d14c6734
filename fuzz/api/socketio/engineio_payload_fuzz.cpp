// libFuzzer target for the Engine.IO packet and polling-body parsers:
// any input is either refused or decodes into packets that encode back to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/socketio/engineio_packet.h"

using namespace tavrin::api::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto packets = engineio::decode_payload(text);
  if (!packets) return 0;
  std::string again;
  for (const auto& packet : *packets) {
    if (packet.binary) return 0;  // base64 has several spellings of one byte string
    engineio::append_to_payload(again, engineio::encode(packet.type, packet.data));
  }
  if (again != text) std::abort();
  return 0;
}

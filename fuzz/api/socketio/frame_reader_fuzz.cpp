// libFuzzer target for the WebSocket frame reader: the first byte sets how
// many bytes each read brings; whatever the split, the reader takes the
// same items as from one read, every text is valid UTF-8, and nothing is
// longer than its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/socketio/frame_reader.h"

using namespace tavrin::api::socketio;

namespace {

constexpr std::size_t MAX_MESSAGE = 4096;

struct Taken {
  FrameReader::Kind kind;
  std::string payload;
  std::uint16_t code;
  bool operator==(const Taken&) const = default;
};

std::vector<Taken> read_all(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  FrameReader reader(MAX_MESSAGE);
  std::vector<Taken> taken;
  std::size_t at = 0;
  for (;;) {
    const auto item = reader.next();
    if (item.kind == FrameReader::Kind::incomplete) {
      if (at == size) return taken;
      const auto room = reader.prepare();
      const auto n = std::min({chunk, room.size(), size - at});
      std::memcpy(room.data(), data + at, n);
      reader.commit(n);
      at += n;
      continue;
    }
    taken.push_back({item.kind, std::string(item.payload), item.code});
    if (item.kind == FrameReader::Kind::close || item.kind == FrameReader::Kind::failed) return taken;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const auto whole = read_all(data + 1, size - 1, size);
  if (read_all(data + 1, size - 1, chunk) != whole) std::abort();
  for (const auto& item : whole) {
    const bool control = item.kind == FrameReader::Kind::ping || item.kind == FrameReader::Kind::pong ||
                         item.kind == FrameReader::Kind::close;
    if (item.payload.size() > (control ? websocket_frame::MAX_CONTROL_PAYLOAD : MAX_MESSAGE)) std::abort();
    if (item.kind == FrameReader::Kind::text && !websocket_frame::valid_utf8(item.payload)) std::abort();
  }
  return 0;
}

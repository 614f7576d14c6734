// FE-C-over-BLE notifications from a peer, fed as one stream to one client
// so that the rolling totals see every kind of counter movement: damaged
// frames are dropped, pages decode without reading past the end, and the
// totals never run backwards. The client belongs to a loop, as in the
// program, so each input is fed to it there.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ble/protocols/fec.h"
#include "core/runtime/loop.h"

using namespace tavrin::ble::protocols::fec;
using namespace tavrin::ble::codec::fec;

namespace {

void feed(std::span<const std::uint8_t> input) {
  FecClient client(nullptr);
  double last_elapsed = 0;
  std::int64_t last_distance = 0;
  client.set_general_fe_handler([&](const GeneralFeData& d) {
    if (d.elapsed_time < last_elapsed) std::abort();
    if (d.distance && *d.distance < last_distance) std::abort();
    if (d.speed && (!std::isfinite(*d.speed) || *d.speed < 0)) std::abort();
    last_elapsed = d.elapsed_time;
    if (d.distance) last_distance = *d.distance;
  });
  client.set_specific_trainer_handler([](const SpecificTrainerPage& p) {
    if (p.instantaneous_power && *p.instantaneous_power > 0xFFE) std::abort();
  });

  // Each notification is prefixed by its length byte.
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t length = std::min<std::size_t>(input[pos], input.size() - pos - 1);
    const auto value = input.subspan(pos + 1, length);
    client.handle_notification(value);
    if (const auto frame = decode_frame(value)) {
      decode_basic_resistance(frame->page);
      decode_target_power(frame->page);
      decode_wind_resistance(frame->page);
      decode_track_resistance(frame->page);
      decode_user_configuration(frame->page);
    }
    pos += 1 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrin::runtime::Loop loop("fuzz-loop");
  const std::span input(data, size);
  loop.run<void>(
      [input]() -> tavrin::net::awaitable<void> {
        feed(input);
        co_return;
      },
      60.0);
  return 0;
}

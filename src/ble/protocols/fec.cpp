#include "ble/protocols/fec.h"

namespace tavrin::ble::fec {

FecClient::FecClient(std::shared_ptr<Client> client)
    : client_(std::move(client)), self_(std::make_shared<FecClient*>(this)) {}

net::awaitable<void> FecClient::start_notifications() {
  // Built before the co_await, which GCC 12 gets wrong for init-captures.
  NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
    if (auto self = weak.lock()) (*self)->handle_notification(value);
  };
  co_await client_->start_notify(NOTIFY_UUID, std::move(handler));
}

void FecClient::handle_notification(std::span<const std::uint8_t> value) {
  const auto frame = decode_frame(value);
  if (!frame) return;
  if (auto page = decode_general_fe_data(frame->page)) {
    GeneralFeData data;
    data.speed = page->speed;
    data.heart_rate = page->heart_rate;
    data.elapsed_time = static_cast<double>(elapsed_quarter_seconds_.add(page->elapsed_time)) / 4.0;
    if (page->distance_enabled) data.distance = static_cast<std::int64_t>(distance_.add(page->distance));
    if (on_general_fe_) on_general_fe_(data);
  } else if (auto page = decode_specific_trainer_data(frame->page)) {
    if (on_specific_trainer_) on_specific_trainer_(*page);
  }
}

net::awaitable<void> FecClient::send(Page page) {
  // Written with response: the link layer then confirms that the trainer
  // got the page.
  co_await client_->write(WRITE_UUID, encode_frame({ACKNOWLEDGED_DATA, CHANNEL, page}), true);
}

net::awaitable<void> FecClient::set_basic_resistance(double percent) { co_await send(encode_basic_resistance(percent)); }

net::awaitable<void> FecClient::set_target_power(double watts) { co_await send(encode_target_power(watts)); }

net::awaitable<void> FecClient::set_wind_resistance(WindResistance wind) {
  co_await send(encode_wind_resistance(wind));
}

net::awaitable<void> FecClient::set_track_resistance(TrackResistance track) {
  co_await send(encode_track_resistance(track));
}

}  // namespace tavrin::ble::fec

/*
 * Carries pages between the trainer and the caller. Each notification goes through
 * handle_notification, which tries one page decoder after another and hands the result to a
 * handler, to the stored capabilities or to the command that is waiting. A control page takes the
 * other way: send holds command_lock_, puts a PendingCommand in pending_, writes the page and
 * sleeps until on_command_status wakes it. start_notifications has to come first, because without
 * notifications no status arrives and a command ends in CommandNotConfirmed.
 */
#include "ble/protocols/fec.h"

#include <fmt/format.h>

namespace tavrin::ble::protocols::fec {

CommandRefused::CommandRefused(std::uint8_t page_number, std::uint8_t result)
    : std::runtime_error(fmt::format("{} failed: {}", codec::fec::page_name(page_number), codec::fec::command_result_name(result))) {}

CommandNotConfirmed::CommandNotConfirmed(std::uint8_t page_number, runtime::Seconds waited)
    : std::runtime_error(fmt::format("{} was not confirmed by the trainer within {:.1f} s", codec::fec::page_name(page_number),
                                     waited.count())) {}

// Shared by send, which sleeps on settled, and on_command_status, which fills status. A stored
// status is final: a pending result never gets this far.
struct FecClient::PendingCommand {
  explicit PendingCommand(const codec::fec::Page& p) : page(p) {}
  codec::fec::Page page;
  runtime::Event settled;
  std::optional<codec::fec::CommandStatus> status;
};

FecClient::FecClient(std::shared_ptr<stack::Client> client, runtime::Seconds status_wait, runtime::Seconds request_wait)
    : client_(std::move(client)),
      status_wait_(status_wait),
      request_wait_(request_wait),
      self_(std::make_shared<FecClient*>(this)) {}

net::awaitable<void> FecClient::start_notifications() {
  // Named: the co_await rule in core/runtime/settle.h.
  stack::NotifyHandler handler = [weak = std::weak_ptr(self_)](std::span<const std::uint8_t> value) {
    // self_ is the owner behind the weak pointer, so after this client is destroyed lock() gives
    // null and a notification that still comes in is dropped.
    if (auto self = weak.lock()) (*self)->handle_notification(value);
  };
  co_await client_->start_notify(stack::fec::NOTIFY_UUID, std::move(handler));
}

void FecClient::handle_notification(std::span<const std::uint8_t> value) {
  const auto frame = codec::fec::decode_frame(value);
  if (!frame) return;
  if (auto page = codec::fec::decode_general_fe_data(frame->page)) {
    GeneralFeData data;
    data.speed = page->speed;
    data.heart_rate = page->heart_rate;
    // The counter wraps at 256 quarter seconds, which is every 64 s. A step from 250 to 4 counts
    // as 10 quarters, or 2.5 s.
    data.elapsed_time = static_cast<double>(elapsed_quarter_seconds_.add(page->elapsed_time)) / 4.0;
    // Added only while the trainer counts distance; otherwise the field stays empty and the total
    // keeps its last value.
    if (page->distance_enabled) data.distance = static_cast<std::int64_t>(distance_.add(page->distance));
    if (on_general_fe_) on_general_fe_(data);
  } else if (auto page = codec::fec::decode_specific_trainer_data(frame->page)) {
    if (on_specific_trainer_) on_specific_trainer_(*page);
  } else if (auto status = codec::fec::decode_command_status(frame->page)) {
    on_command_status(*status);
  } else if (auto capabilities = codec::fec::decode_capabilities(frame->page)) {
    // Stored before the event is set, so that a woken read_capabilities finds the value. The event
    // is not reset here, so later reads are answered from the stored page, and a newer page
    // replaces it.
    capabilities_ = *capabilities;
    capabilities_heard_.set();
  } else if (auto progress = codec::fec::decode_calibration_progress(frame->page)) {
    if (on_calibration_progress_) on_calibration_progress_(*progress);
  } else if (auto response = codec::fec::decode_calibration_response(frame->page)) {
    if (on_calibration_response_) on_calibration_response_(*response);
  }
}

void FecClient::on_command_status(const codec::fec::CommandStatus& status) {
  // A status of an earlier page, or one still pending, settles nothing.
  if (!pending_ || pending_->status || !reports_on(status, pending_->page) ||
      status.result == static_cast<std::uint8_t>(codec::fec::CommandResult::pending))
    return;
  // The status goes in before the event, since send reads it as soon as it wakes.
  pending_->status = status;
  pending_->settled.set();
}

net::awaitable<void> FecClient::write(const codec::fec::Page& page) {
  // Written with response: the link layer then confirms that the trainer
  // got the page.
  co_await client_->write(stack::fec::WRITE_UUID, codec::fec::encode_frame({codec::fec::ACKNOWLEDGED_DATA, codec::fec::CHANNEL, page}), true);
}

net::awaitable<void> FecClient::send(codec::fec::Page page) {
  // Held until the coroutine ends, by return or by exception: pending_ has room for one command,
  // and a second page would change what the trainer's status tells of.
  auto turn = co_await command_lock_.acquire();
  auto pending = std::make_shared<PendingCommand>(page);
  // Set before the write, so that a status sent straight back is not missed.
  pending_ = pending;
  // Empties pending_ on each way out, exceptions included. Being declared after turn, it is
  // destroyed before the lock is released, so it cannot clear the entry of the next command.
  struct Done {
    FecClient* client;
    ~Done() { client->pending_.reset(); }
  } done{this};

  co_await write(page);
  if (!co_await pending->settled.wait_for(runtime::scaled(status_wait_))) {
    // The request leaves pending_ as it is, so the status is still matched against the control
    // page itself. With the default waits a silent trainer costs 0.5 s and then 1.0 s, and the
    // exception reports their unscaled sum, 1.5 s.
    co_await write(codec::fec::encode_request_data_page(codec::fec::page_number::command_status));
    if (!co_await pending->settled.wait_for(runtime::scaled(request_wait_))) {
      // A status the stack had already queued when the wait ran out is still
      // in time: let the loop hand it over before giving up.
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      if (!pending->status) throw CommandNotConfirmed(page[0], status_wait_ + request_wait_);
    }
  }
  // A status is present here: either settled was set after it was stored, or the check above found
  // it.
  if (pending->status->result != static_cast<std::uint8_t>(codec::fec::CommandResult::pass))
    throw CommandRefused(page[0], pending->status->result);
}

net::awaitable<std::optional<codec::fec::Capabilities>> FecClient::read_capabilities() {
  // A page heard earlier, even unasked, skips the loop. The answer comes through
  // capabilities_heard_ and not pending_, hence no command_lock_ here.
  for (int attempt = 0; attempt < 2 && !capabilities_heard_.is_set(); ++attempt) {
    co_await write(codec::fec::encode_request_data_page(codec::fec::page_number::capabilities));
    co_await capabilities_heard_.wait_for(runtime::scaled(request_wait_));
  }
  co_return capabilities_;
}

net::awaitable<void> FecClient::set_basic_resistance(double percent) { co_await send(codec::fec::encode_basic_resistance(percent)); }

net::awaitable<void> FecClient::set_target_power(double watts) { co_await send(codec::fec::encode_target_power(watts)); }

net::awaitable<void> FecClient::set_wind_resistance(codec::fec::WindResistance wind) {
  co_await send(encode_wind_resistance(wind));
}

net::awaitable<void> FecClient::set_track_resistance(codec::fec::TrackResistance track) {
  co_await send(encode_track_resistance(track));
}

net::awaitable<void> FecClient::set_user_configuration(codec::fec::UserConfiguration user) {
  co_await send(encode_user_configuration(user));
}

net::awaitable<void> FecClient::request_calibration(codec::fec::CalibrationRequest request) {
  // Keeps this page from going out between a control page and its status. The lock is released
  // once the write is done, and the outcome reaches the calibration handlers later.
  auto turn = co_await command_lock_.acquire();
  co_await write(encode_calibration_request(request));
}

}  // namespace tavrin::ble::protocols::fec

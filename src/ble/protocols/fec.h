#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ble/codec/fec_calibration.h"
#include "ble/codec/fec_codec.h"
#include "ble/stack/central.h"
#include "ble/stack/gatt_uuids.h"
#include "core/runtime/async_lock.h"
#include "core/runtime/clock.h"
#include "core/runtime/event.h"

namespace tavrin::ble::protocols::fec {

// The General FE Data page with its rolling counters made into totals since
// the first page of the link.
struct GeneralFeData {
  std::optional<double> speed{};             // km/h
  std::optional<std::int64_t> distance{};    // m; absent while the trainer does not count it
  std::optional<std::int64_t> heart_rate{};  // bpm
  double elapsed_time = 0;                 // s

  bool operator==(const GeneralFeData&) const = default;
};

// A control page that the trainer reported as not carried out: "Target
// Power failed: Rejected".
class CommandRefused : public std::runtime_error {
 public:
  CommandRefused(std::uint8_t page_number, std::uint8_t result);
};

// A control page whose Command Status never came, not even when asked for.
class CommandNotConfirmed : public std::runtime_error {
 public:
  CommandNotConfirmed(std::uint8_t page_number, runtime::Seconds waited);
};

// The FE-C-over-BLE client on one connected device: pages arrive as
// notifications on one characteristic and go out as acknowledged messages
// written to the other. A control page counts as done once the trainer's
// Command Status (page 71) reports it carried out: the client waits for that
// page, asks for it with a Request Data Page (page 70) when it does not come
// on its own, and fails the command when it never does or reports a failure.
// Control pages go out one at a time, since the status only tells of the last
// one received.
class FecClient {
 public:
  using GeneralFeHandler = std::function<void(const GeneralFeData&)>;
  using SpecificTrainerHandler = std::function<void(const codec::fec::SpecificTrainerPage&)>;
  using CalibrationProgressHandler = std::function<void(const codec::fec::CalibrationProgress&)>;
  using CalibrationResponseHandler = std::function<void(const codec::fec::CalibrationResponse&)>;

  // How long a control page waits for its status to come on its own, then
  // after asking for it: short, so that a slope command (two pages at most)
  // ends well inside its caller's 3 s. Page 54 is asked for twice, with the
  // request wait each time. Waits are stretched by runtime::time_scale.
  static constexpr runtime::Seconds DEFAULT_STATUS_WAIT{0.5};
  static constexpr runtime::Seconds DEFAULT_REQUEST_WAIT{1.0};

  explicit FecClient(std::shared_ptr<stack::Client> client, runtime::Seconds status_wait = DEFAULT_STATUS_WAIT,
                     runtime::Seconds request_wait = DEFAULT_REQUEST_WAIT);
  FecClient(const FecClient&) = delete;
  FecClient& operator=(const FecClient&) = delete;

  void set_general_fe_handler(GeneralFeHandler handler) { on_general_fe_ = std::move(handler); }
  void set_specific_trainer_handler(SpecificTrainerHandler handler) { on_specific_trainer_ = std::move(handler); }
  void set_calibration_handlers(CalibrationProgressHandler progress, CalibrationResponseHandler response) {
    on_calibration_progress_ = std::move(progress);
    on_calibration_response_ = std::move(response);
  }
  // Subscribes to the trainer's pages. Damaged frames and pages other than
  // 1, 2, 16, 25, 54 and 71 are dropped.
  net::awaitable<void> start_notifications();

  // Asks for the FE Capabilities page (notifications must be on) and answers
  // it, or nullopt when it does not come within two requests.
  net::awaitable<std::optional<codec::fec::Capabilities>> read_capabilities();

  // Each throws CommandRefused, CommandNotConfirmed or the write's own
  // failure. `percent` of the trainer's maximum resistance, 0 to 100.
  net::awaitable<void> set_basic_resistance(double percent);
  net::awaitable<void> set_target_power(double watts);
  net::awaitable<void> set_wind_resistance(codec::fec::WindResistance wind);
  net::awaitable<void> set_track_resistance(codec::fec::TrackResistance track);
  net::awaitable<void> set_user_configuration(codec::fec::UserConfiguration user);
  // Page 1: starts the calibrations asked for. The trainer tells how they go
  // in pages 2 and answers with page 1 once they have ended; it sends no
  // Command Status for it.
  net::awaitable<void> request_calibration(codec::fec::CalibrationRequest request);

  // Turns one notification into a handler call; public for the tests that
  // feed it recorded bytes.
  void handle_notification(std::span<const std::uint8_t> value);

 private:
  struct PendingCommand;

  // Writes one control page and waits for its status.
  net::awaitable<void> send(codec::fec::Page page);
  net::awaitable<void> write(const codec::fec::Page& page);
  void on_command_status(const codec::fec::CommandStatus& status);

  std::shared_ptr<stack::Client> client_;
  runtime::Seconds status_wait_;
  runtime::Seconds request_wait_;
  runtime::AsyncLock command_lock_;
  std::shared_ptr<PendingCommand> pending_;  // the control page awaiting its status
  std::optional<codec::fec::Capabilities> capabilities_;
  runtime::Event capabilities_heard_;
  GeneralFeHandler on_general_fe_;
  SpecificTrainerHandler on_specific_trainer_;
  CalibrationProgressHandler on_calibration_progress_;
  CalibrationResponseHandler on_calibration_response_;
  codec::fec::RolloverTotal elapsed_quarter_seconds_{256};
  codec::fec::RolloverTotal distance_{256};
  std::shared_ptr<FecClient*> self_;
};

}  // namespace tavrin::ble::protocols::fec

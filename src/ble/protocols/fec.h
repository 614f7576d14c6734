#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "ble/protocols/codec/fec_codec.h"
#include "ble/stack/central.h"

namespace tavrin::ble::fec {

// The General FE Data page with its rolling counters made into totals since
// the first page of the link.
struct GeneralFeData {
  std::optional<double> speed{};             // km/h
  std::optional<std::int64_t> distance{};    // m; absent while the trainer does not count it
  std::optional<std::int64_t> heart_rate{};  // bpm
  double elapsed_time = 0;                 // s

  bool operator==(const GeneralFeData&) const = default;
};

// The FE-C-over-BLE client on one connected device: pages arrive as
// notifications on one characteristic and go out as acknowledged messages
// written to the other. Loop thread only.
class FecClient {
 public:
  using GeneralFeHandler = std::function<void(const GeneralFeData&)>;
  using SpecificTrainerHandler = std::function<void(const SpecificTrainerPage&)>;

  explicit FecClient(std::shared_ptr<Client> client);
  FecClient(const FecClient&) = delete;
  FecClient& operator=(const FecClient&) = delete;

  void set_general_fe_handler(GeneralFeHandler handler) { on_general_fe_ = std::move(handler); }
  void set_specific_trainer_handler(SpecificTrainerHandler handler) { on_specific_trainer_ = std::move(handler); }
  // Subscribes to the trainer's pages. Damaged frames and pages other than
  // 16 and 25 are dropped.
  net::awaitable<void> start_notifications();

  // `percent` of the trainer's maximum resistance, 0 to 100.
  net::awaitable<void> set_basic_resistance(double percent);
  net::awaitable<void> set_target_power(double watts);
  net::awaitable<void> set_wind_resistance(WindResistance wind);
  net::awaitable<void> set_track_resistance(TrackResistance track);

  // Turns one notification into a handler call; public for the tests that
  // feed it recorded bytes.
  void handle_notification(std::span<const std::uint8_t> value);

 private:
  net::awaitable<void> send(Page page);

  std::shared_ptr<Client> client_;
  GeneralFeHandler on_general_fe_;
  SpecificTrainerHandler on_specific_trainer_;
  RolloverTotal elapsed_quarter_seconds_{256};
  RolloverTotal distance_{256};
  std::shared_ptr<FecClient*> self_;
};

}  // namespace tavrin::ble::fec

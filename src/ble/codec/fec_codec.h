#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/codec/decoded.h"

// ANT+ fitness-equipment (FE-C) data pages as they travel over BLE: one ANT
// serial message per notification or write. Pure functions: decoders answer
// Malformed for what they cannot read (a page decoder for any other page),
// encoders throw std::out_of_range for a value the page cannot carry.
namespace tavrin::ble::codec::fec {

using Bytes = std::vector<std::uint8_t>;
using Page = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t SYNC = 0xA4;
inline constexpr std::uint8_t BROADCAST_DATA = 0x4E;
inline constexpr std::uint8_t ACKNOWLEDGED_DATA = 0x4F;
// The channel number carried in what we send; trainers use others too.
inline constexpr std::uint8_t CHANNEL = 0x05;

namespace page_number {
inline constexpr std::uint8_t general_fe_data = 16;
inline constexpr std::uint8_t specific_trainer_data = 25;
inline constexpr std::uint8_t basic_resistance = 48;
inline constexpr std::uint8_t target_power = 49;
inline constexpr std::uint8_t wind_resistance = 50;
inline constexpr std::uint8_t track_resistance = 51;
inline constexpr std::uint8_t capabilities = 54;
inline constexpr std::uint8_t user_configuration = 55;
inline constexpr std::uint8_t request_data_page = 70;
inline constexpr std::uint8_t command_status = 71;
}  // namespace page_number

// A data message: sync, length, message id, channel, the 8-byte page and an
// XOR checksum of every byte before it.
struct Frame {
  std::uint8_t message_id = BROADCAST_DATA;
  std::uint8_t channel = CHANNEL;
  Page page{};

  bool operator==(const Frame&) const = default;
};

// Malformed unless the value is one whole broadcast or acknowledged data
// message with a matching checksum: a page that arrived damaged is dropped
// rather than read as numbers.
Decoded<Frame> decode_frame(std::span<const std::uint8_t> value);
Bytes encode_frame(const Frame& frame);

// The FE State field shared by pages 16 and 25.
enum class FeState : std::uint8_t { asleep = 1, ready = 2, in_use = 3, finished = 4 };

// Page 16, as sent: elapsed time and distance roll over (64 s, 256 m).
struct GeneralFePage {
  std::uint8_t equipment_type = 25;  // trainer / stationary bike
  std::uint8_t elapsed_time = 0;     // 0.25 s
  std::uint8_t distance = 0;         // m
  bool distance_enabled = false;
  std::optional<double> speed{};       // km/h (the page carries 0.001 m/s)
  std::optional<std::int64_t> heart_rate{};  // bpm
  std::uint8_t fe_state = static_cast<std::uint8_t>(FeState::ready);

  bool operator==(const GeneralFePage&) const = default;
};
Decoded<GeneralFePage> decode_general_fe_data(const Page& page);
Page encode_general_fe_data(const GeneralFePage& data);

// Page 25.
struct SpecificTrainerPage {
  std::uint8_t update_event_count = 0;
  std::optional<std::int64_t> instantaneous_cadence{};  // rpm
  std::uint16_t accumulated_power = 0;                // W, rolls over
  std::optional<std::int64_t> instantaneous_power{};    // W
  std::uint8_t trainer_status = 0;                    // the page's bits 4-7 of byte 6
  std::uint8_t fe_state = static_cast<std::uint8_t>(FeState::ready);

  bool operator==(const SpecificTrainerPage&) const = default;
};
Decoded<SpecificTrainerPage> decode_specific_trainer_data(const Page& page);
Page encode_specific_trainer_data(const SpecificTrainerPage& data);

// Control pages; their unused bytes are 0xFF as the profile asks.
struct WindResistance {
  double coefficient = 0.51;      // kg/m
  double wind_speed = 0.0;        // km/h, headwind positive
  double drafting_factor = 1.0;

  bool operator==(const WindResistance&) const = default;
};
struct TrackResistance {
  double grade = 0.0;   // %
  double crr = 0.004;   // coefficient of rolling resistance

  bool operator==(const TrackResistance&) const = default;
};

// Page 55, User Configuration: who rides which bike, for the trainer's
// simulation. A field left out goes as the profile's "invalid" marker and
// reads back as left out.
struct UserConfiguration {
  std::optional<double> user_weight{};     // kg, 0.01 kg steps, 0 to 655.34
  std::optional<double> bike_weight{};     // kg, 0.05 kg steps, 0 to 50
  std::optional<double> wheel_diameter{};  // m, whole mm, 0 to 2.54
  std::optional<double> gear_ratio{};      // front teeth / rear teeth, 0.03 steps, 0.03 to 7.65

  bool operator==(const UserConfiguration&) const = default;
};

Page encode_basic_resistance(double percent);  // of the trainer's maximum, 0.5 % steps
Page encode_target_power(double watts);        // 0.25 W steps
Page encode_wind_resistance(const WindResistance& wind);
Page encode_track_resistance(const TrackResistance& track);
Page encode_user_configuration(const UserConfiguration& user);

// The trainer's reading of the control pages; a field sent as "use the
// default" reads as that default.
Decoded<double> decode_basic_resistance(const Page& page);
Decoded<double> decode_target_power(const Page& page);
Decoded<WindResistance> decode_wind_resistance(const Page& page);
Decoded<TrackResistance> decode_track_resistance(const Page& page);
Decoded<UserConfiguration> decode_user_configuration(const Page& page);

// Page 70, Request Data Page: asks the trainer to send `requested_page`.
// It goes out as the BLE clients that drive these trainers send it: no
// serial number or descriptors, transmission response 0x80.
Page encode_request_data_page(std::uint8_t requested_page);
// The page number asked for; malformed when the page is no data-page
// request.
Decoded<std::uint8_t> decode_request_data_page(const Page& page);

// Page 54, FE Capabilities.
struct Capabilities {
  std::optional<std::uint16_t> maximum_resistance{};  // N; absent when the trainer marks it invalid
  bool basic_resistance = false;                      // page 48 taken
  bool target_power = false;                          // page 49 taken
  bool simulation = false;                            // pages 50 and 51 taken

  bool operator==(const Capabilities&) const = default;
};
Decoded<Capabilities> decode_capabilities(const Page& page);
Page encode_capabilities(const Capabilities& capabilities);

// Page 71, Command Status: how the trainer took the last control page it
// received.
enum class CommandResult : std::uint8_t {
  pass = 0,
  fail = 1,
  not_supported = 2,
  rejected = 3,
  pending = 4,
  none = 255,  // no command received yet
};
struct CommandStatus {
  std::optional<std::uint8_t> last_command{};  // its page number
  std::optional<std::uint8_t> sequence{};
  std::uint8_t result = static_cast<std::uint8_t>(CommandResult::none);
  std::array<std::uint8_t, 4> data{0xFF, 0xFF, 0xFF, 0xFF};  // bytes 4-7 of the command as the trainer holds it

  bool operator==(const CommandStatus&) const = default;
};
Decoded<CommandStatus> decode_command_status(const Page& page);
Page encode_command_status(const CommandStatus& status);
// The status a trainer reports after taking the control page `command`.
CommandStatus command_status_for(const Page& command, CommandResult result);
// Whether `status` reports on `command`: the same page number and the same
// values in the bytes that page uses (a stale status of an earlier command
// of the same page carries other values).
bool reports_on(const CommandStatus& status, const Page& command);
// "Pass", "Fail", "Not Supported", "Rejected", "Pending", "No Command", or
// "Status 0x07" for a code the profile does not define.
std::string command_result_name(std::uint8_t result);
// "Basic Resistance", "Target Power", "Wind Resistance", "Track
// Resistance", "User Configuration", or "Page 0x52".
std::string page_name(std::uint8_t page_number);

// A total kept from a counter that rolls over at `modulus` counts, so that
// 250, 3 on a 256-count counter reads as 250, 259. The first count is taken
// as the total so far.
class RolloverTotal {
 public:
  explicit RolloverTotal(std::uint32_t modulus) noexcept : modulus_(modulus) {}
  std::uint64_t add(std::uint32_t count) noexcept;

 private:
  std::uint32_t modulus_;
  std::optional<std::uint32_t> last_{};
  std::uint64_t total_ = 0;
};

}  // namespace tavrin::ble::codec::fec

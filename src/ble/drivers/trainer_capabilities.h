#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ble/codec/fec_codec.h"
#include "ble/codec/ftms_codec.h"

namespace tavrin::ble::drivers {

// The three ways a rider sets a trainer's load.
enum class TrainerMode { erg, resistance, slope };

// The words a message uses for a mode: "ERG (target power)".
const char* mode_description(TrainerMode mode);
// The mode's name in messages and logs: "erg", "resistance", "slope".
const char* mode_name(TrainerMode mode);

enum class TrainerProtocol { ftms, fec, power_meter, simulated };
// The protocol's name in log lines: "ftms", "tacx_fec", "power", "simulated".
const char* protocol_log_name(TrainerProtocol protocol);

// Where the capabilities came from: read from the trainer, or the protocol's
// field limits because the trainer did not tell (a missing characteristic, a
// page that never came, an answer that could not be read).
enum class CapabilitySource { device, defaults };

// What a trainer takes in one mode, in the units the trainer commands use:
// watts; the resistance level as the trainer driver passes it on (FTMS
// tenths of a level, FE-C percent of the maximum); slope in percent. The
// bounds are absent where the trainer takes no command of the mode.
struct ModeRange {
  bool supported = false;
  std::optional<double> min{};
  std::optional<double> max{};
  std::optional<double> step{};

  bool operator==(const ModeRange&) const = default;
};

struct TrainerCapabilities {
  TrainerProtocol protocol = TrainerProtocol::simulated;
  CapabilitySource source = CapabilitySource::defaults;
  ModeRange erg;
  ModeRange resistance;
  ModeRange slope;

  const ModeRange& range(TrainerMode mode) const;
  bool operator==(const TrainerCapabilities&) const = default;
};

// What an FTMS trainer's reads give; absent for a characteristic the trainer
// lacks or whose value could not be read. Without the Feature every mode
// counts as supported (the trainer did not say otherwise); a mode without
// its range gets the control point's field limits. The source is "device"
// only when the Feature and the range of every supported mode were read.
struct FtmsReads {
  std::optional<codec::ftms::Features> features{};
  std::optional<codec::ftms::PowerRange> power{};
  std::optional<codec::ftms::ResistanceRange> resistance{};
  std::optional<codec::ftms::InclinationRange> inclination{};
};
TrainerCapabilities ftms_capabilities(const FtmsReads& reads);

// From page 54, or the pages' field limits with every mode supported when
// it never came. Page 54 states the modes only: the ranges are the control
// pages' own.
TrainerCapabilities fec_capabilities(const std::optional<codec::fec::Capabilities>& page);

// A Cycling Power device taken as a trainer: no mode at all.
TrainerCapabilities power_meter_capabilities();

// A value brought into a mode's range. `units` is the value in the integer
// units the command sends (`scale` of them per unit of the range: 100 for a
// slope sent in hundredths of a percent, 1 otherwise); a range without
// bounds leaves it as it is.
struct Clamped {
  std::int64_t units = 0;
  bool clamped = false;
};
Clamped clamp_to(const ModeRange& range, std::int64_t units, double scale = 1.0);

// A command for a mode the trainer lacks: refused before anything is sent.
class ModeNotSupported : public std::runtime_error {
 public:
  ModeNotSupported(const std::string& device_id, TrainerMode mode);
};

}  // namespace tavrin::ble::drivers

#include "ble/drivers/trainer_capabilities.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavrin::ble::drivers {
namespace {

// The control point's fields: Set Target Power sint16 W, Set Target
// Resistance Level uint8 (tenths of a level), the simulation grade sint16
// hundredths of a percent.
const ModeRange ftms_power_field{true, -32768.0, 32767.0, 1.0};
const ModeRange ftms_resistance_field{true, 0.0, 255.0, 1.0};
const ModeRange ftms_grade_field{true, -327.68, 327.67, 0.01};
// The FE-C control pages' fields as the commands fill them: whole watts up
// to 4000 W, whole percent of the maximum resistance, grade +-200 % in
// hundredths.
const ModeRange fec_power_field{true, 0.0, 4000.0, 1.0};
const ModeRange fec_resistance_field{true, 0.0, 100.0, 1.0};
const ModeRange fec_grade_field{true, -200.0, 200.0, 0.01};

const ModeRange unsupported{};

// A range the trainer read out, kept within what the field can carry; an
// empty or inverted one is no answer.
std::optional<ModeRange> within(double min, double max, double step, const ModeRange& field) {
  const double lo = std::max(min, *field.min);
  const double hi = std::min(max, *field.max);
  if (!(lo <= hi)) return std::nullopt;
  return ModeRange{true, lo, hi, step > 0 ? step : *field.step};
}

}  // namespace

const char* mode_description(TrainerMode mode) {
  switch (mode) {
    case TrainerMode::erg: return "ERG (target power)";
    case TrainerMode::resistance: return "resistance";
    case TrainerMode::slope: return "slope simulation";
  }
  return "this mode";
}

const char* mode_name(TrainerMode mode) {
  switch (mode) {
    case TrainerMode::erg: return "erg";
    case TrainerMode::resistance: return "resistance";
    case TrainerMode::slope: return "slope";
  }
  return "unknown";
}

const char* protocol_log_name(TrainerProtocol protocol) {
  switch (protocol) {
    case TrainerProtocol::ftms: return "ftms";
    case TrainerProtocol::fec: return "tacx_fec";
    case TrainerProtocol::power_meter: return "power";
    case TrainerProtocol::simulated: return "simulated";
  }
  return "unknown";
}

const ModeRange& TrainerCapabilities::range(TrainerMode mode) const {
  switch (mode) {
    case TrainerMode::erg: return erg;
    case TrainerMode::resistance: return resistance;
    case TrainerMode::slope: return slope;
  }
  return erg;
}

TrainerCapabilities ftms_capabilities(const FtmsReads& reads) {
  TrainerCapabilities c;
  c.protocol = TrainerProtocol::ftms;
  bool all_read = reads.features.has_value();
  auto mode = [&](codec::ftms::TargetSetting bit, std::optional<ModeRange> read, const ModeRange& field) {
    if (reads.features && !reads.features->sets(bit)) return unsupported;
    if (read) return *read;
    all_read = false;
    return field;
  };

  std::optional<ModeRange> power, resistance, slope;
  if (reads.power)
    power = within(static_cast<double>(reads.power->minimum), static_cast<double>(reads.power->maximum),
                   static_cast<double>(reads.power->increment), ftms_power_field);
  // The range is in levels; the control point takes tenths of one.
  if (reads.resistance)
    resistance = within(std::round(reads.resistance->minimum * 10), std::round(reads.resistance->maximum * 10),
                        std::round(reads.resistance->increment * 10), ftms_resistance_field);
  if (reads.inclination)
    slope = within(reads.inclination->minimum, reads.inclination->maximum, reads.inclination->increment,
                   ftms_grade_field);

  c.erg = mode(codec::ftms::TargetSetting::power, power, ftms_power_field);
  c.resistance = mode(codec::ftms::TargetSetting::resistance, resistance, ftms_resistance_field);
  c.slope = mode(codec::ftms::TargetSetting::simulation, slope, ftms_grade_field);
  c.source = all_read ? CapabilitySource::device : CapabilitySource::defaults;
  return c;
}

TrainerCapabilities fec_capabilities(const std::optional<codec::fec::Capabilities>& page) {
  TrainerCapabilities c;
  c.protocol = TrainerProtocol::fec;
  c.source = page ? CapabilitySource::device : CapabilitySource::defaults;
  c.erg = !page || page->target_power ? fec_power_field : unsupported;
  c.resistance = !page || page->basic_resistance ? fec_resistance_field : unsupported;
  c.slope = !page || page->simulation ? fec_grade_field : unsupported;
  return c;
}

TrainerCapabilities power_meter_capabilities() {
  TrainerCapabilities c;
  c.protocol = TrainerProtocol::power_meter;
  c.source = CapabilitySource::device;
  return c;
}

Clamped clamp_to(const ModeRange& range, std::int64_t units, double scale) {
  if (!range.min || !range.max) return {units, false};
  // Bounds in the command's units, rounded inwards so that the value sent
  // stays inside the trainer's range.
  const auto lo = static_cast<std::int64_t>(std::ceil(*range.min * scale - 1e-9));
  const auto hi = static_cast<std::int64_t>(std::floor(*range.max * scale + 1e-9));
  if (units < lo) return {lo, true};
  if (units > hi) return {hi, true};
  return {units, false};
}

ModeNotSupported::ModeNotSupported(const std::string& device_id, TrainerMode mode)
    : std::runtime_error(fmt::format("Trainer {} does not support {}", device_id, mode_description(mode))) {}

}  // namespace tavrin::ble::drivers

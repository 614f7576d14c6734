#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types/quality.h"

namespace tavrin {

// The four measurement records. Field names are the keys of the
// measurement map and of the JSON that clients receive (both made by the
// API); the order of declaration is the order of the map. `quality`, after
// them, tells what cleaning changed; the map carries it only when it is
// not empty.

struct TrainerMeasurements {
  std::int64_t ts = 0;
  std::optional<double> speed;          // km/h
  std::optional<double> avgSpeed;       // km/h
  std::optional<double> cadence;        // rpm
  std::optional<double> avgCadence;     // rpm
  std::optional<std::int64_t> power;    // W
  std::optional<std::int64_t> avgPower; // W
  std::optional<std::int64_t> distance; // m
  std::optional<std::int64_t> resistanceLevel;
  std::optional<std::int64_t> totalEnergy;      // kcal
  std::optional<std::int64_t> energyPerHour;    // kcal/h
  std::optional<std::int64_t> energyPerMinute;  // kcal/min
  std::optional<std::int64_t> heartRate;        // bpm
  std::optional<double> metabolicEquivalent;
  std::optional<std::int64_t> elapsedTime;    // s
  std::optional<std::int64_t> remainingTime;  // s
  std::optional<std::string> raw;             // never filled
  Quality quality{};

  bool operator==(const TrainerMeasurements&) const = default;
};

struct HrmMeasurements {
  std::int64_t ts = 0;
  std::int64_t heartRate = 0;  // bpm
  bool contactDetected = false;
  std::optional<std::int64_t> energyExpended;            // kJ
  std::optional<std::vector<std::int64_t>> rrIntervals;  // 1/1024 s
  std::optional<std::string> raw;
  Quality quality{};

  bool operator==(const HrmMeasurements&) const = default;
};

struct CscMeasurements {
  std::int64_t ts = 0;
  std::optional<std::int64_t> cumulativeWheelRevolutions;
  std::optional<std::int64_t> lastWheelEvent;  // 1/1024 s
  std::optional<std::int64_t> cumulativeCrankRevolutions;
  std::optional<std::int64_t> lastCrankEvent;  // 1/1024 s
  std::optional<double> speed;                 // km/h
  std::optional<std::int64_t> cadence;         // rpm
  std::optional<std::string> raw;
  Quality quality{};

  bool operator==(const CscMeasurements&) const = default;
};

struct CppMeasurements {
  std::int64_t ts = 0;
  std::int64_t power = 0;  // W
  std::optional<double> speed;  // km/h
  std::optional<std::int64_t> cumulativeWheelRevolutions;
  std::optional<std::int64_t> lastWheelEvent;  // 1/2048 s
  std::optional<std::string> raw;
  Quality quality{};

  bool operator==(const CppMeasurements&) const = default;
};

// One record of any kind, as the manager caches it and hands it to its
// callbacks: the alternative says which kind of device sent it.
using Measurement = std::variant<TrainerMeasurements, HrmMeasurements, CscMeasurements, CppMeasurements>;

// Milliseconds since the Unix epoch from the system clock, truncated.
std::int64_t create_timestamp();

}  // namespace tavrin

// Nanoseconds per notification for each decoder, fed with bytes captured from
// real sensors, so the figure includes whatever branches a real value takes,
// and for the cleaning of each decoded record.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ble/codec/cscp_parser.h"
#include "ble/codec/fec_codec.h"
#include "ble/codec/ftms_codec.h"
#include "ble/codec/hrm_parser.h"
#include "ble/codec/power_meter_parser.h"
#include "ble/manager/cleaner.h"

namespace {

using Value = std::vector<std::uint8_t>;

// Several successive values per sensor: decoders that follow counters see
// real movement between two samples rather than the same value again.
const std::vector<Value> HEART_RATE = {
    {0x16, 0x73, 0x10, 0x02, 0x0D, 0x02}, {0x16, 0x74, 0x14, 0x02, 0x16, 0x02}, {0x16, 0x59, 0xA2, 0x02}};
const std::vector<Value> SPEED_CADENCE = {
    {0x02, 0x08, 0x00, 0xA5, 0x2B}, {0x02, 0x0A, 0x00, 0x32, 0x38}, {0x02, 0x0C, 0x00, 0xB1, 0x41}};
const std::vector<Value> CYCLING_POWER = {{0x2C, 0x00, 0x8B, 0x00, 0xDD, 0x66, 0x06, 0x0C, 0xB2, 0x4A},
                                          {0x2C, 0x00, 0x88, 0x00, 0x7E, 0x6C, 0x08, 0x0C, 0xDB, 0x52},
                                          {0x2C, 0x00, 0x96, 0x00, 0x36, 0x72, 0x0A, 0x0C, 0x96, 0x5A}};
const std::vector<Value> INDOOR_BIKE_DATA = {
    {0x54, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x54, 0x08, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00},
    {0x54, 0x08, 0xB9, 0x06, 0x7A, 0x00, 0xC1, 0x00, 0x00, 0xAF, 0x00, 0x3E, 0x00}};
const std::vector<Value> FEC = {{0xA4, 0x09, 0x4E, 0x05, 0x19, 0xD5, 0x00, 0x31, 0x01, 0x00, 0x00, 0x20, 0x3A},
                                {0xA4, 0x09, 0x4E, 0x05, 0x47, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x20, 0x7F},
                                {0xA4, 0x09, 0x4E, 0x05, 0x19, 0x04, 0x00, 0xCE, 0x52, 0x00, 0x40, 0x20, 0x07}};

// Times one `decode` call per iteration, walking `values` in order and starting over at the end.
// `values` must not be empty, since the first pass reads `values[0]` unchecked. `decode` is held
// for the whole run, so state that it captures by reference carries over from one value to the
// next.
template <typename Decode>
void each_notification(benchmark::State& state, const std::vector<Value>& values, Decode decode) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = decode(std::span<const std::uint8_t>(values[i]));
    // Without this the compiler could see that the result is unused and drop the decoding being
    // timed.
    benchmark::DoNotOptimize(result);
    // With three values `i` runs 0, 1, 2, 0, so a decoder that keeps state sees the first value
    // again right after the last. The comparison avoids a division inside the timed loop.
    i = (i + 1 == values.size()) ? 0 : i + 1;
  }
  // One item is one notification, so the library also reports notifications per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_HeartRate(benchmark::State& state) {
  each_notification(state, HEART_RATE,
                    [](auto value) { return tavrin::ble::codec::parse_heart_rate_measurement(value, 1'700'000'000'000); });
}

void BM_SpeedCadence(benchmark::State& state) {
  tavrin::ble::codec::SpeedCadenceDecoder decoder;
  each_notification(state, SPEED_CADENCE, [&](auto value) { return decoder.decode(value, 1'700'000'000'000); });
}

void BM_CyclingPower(benchmark::State& state) {
  tavrin::ble::codec::PowerMeterDecoder decoder;
  each_notification(state, CYCLING_POWER, [&](auto value) { return decoder.decode(value, 1'700'000'000'000); });
}

void BM_IndoorBikeData(benchmark::State& state) {
  each_notification(state, INDOOR_BIKE_DATA, [](auto value) { return tavrin::ble::codec::ftms::decode_indoor_bike_data(value); });
}

// A trainer's FE-C notification is a frame and then the page inside it.
void BM_FecNotification(benchmark::State& state) {
  namespace fec = tavrin::ble::codec::fec;
  each_notification(state, FEC, [](auto value) {
    auto frame = fec::decode_frame(value);
    std::optional<fec::SpecificTrainerPage> trainer;
    std::optional<fec::GeneralFePage> general;
    if (frame) {
      trainer = fec::decode_specific_trainer_data(frame->page).as_optional();
      if (!trainer) general = fec::decode_general_fe_data(frame->page).as_optional();
    }
    return std::pair{trainer, general};
  });
}

// Cleaning, as the fan-out runs it on each decoded record: the device's
// state found by its id among several devices, then the rules. The records
// run through a spike, a false zero and a stale event, so that the fixes'
// branches are taken as well as the plain ones.
template <typename Record>
void each_record(benchmark::State& state, std::vector<Record> records) {
  tavrin::ble::manager::cleaning::Cleaner cleaner(true);
  for (const char* other : {"C0:FF:EE:00:00:01", "C0:FF:EE:00:00:02", "C0:FF:EE:00:00:03"})
    cleaner.clean(other, Record{});
  const std::string device_id = "C0:FF:EE:00:00:04";
  std::size_t i = 0;
  std::int64_t ts = 1'700'000'000'000;
  for (auto _ : state) {
    Record record = records[i];
    record.ts = ts += 250;
    auto cleaned = cleaner.clean(device_id, std::move(record));
    benchmark::DoNotOptimize(cleaned);
    i = (i + 1 == records.size()) ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

tavrin::TrainerMeasurements trainer_sample(std::int64_t power, double cadence) {
  tavrin::TrainerMeasurements m;
  m.speed = 32.5;
  m.power = power;
  m.cadence = cadence;
  m.distance = 1200;
  return m;
}

tavrin::CscMeasurements sensor_sample(std::int64_t crank_event, std::int64_t cadence) {
  tavrin::CscMeasurements m;
  m.cumulativeCrankRevolutions = crank_event / 683;
  m.lastCrankEvent = crank_event;
  m.cumulativeWheelRevolutions = crank_event / 200;
  m.lastWheelEvent = crank_event;
  m.cadence = cadence;
  m.speed = 30.0;
  return m;
}

void BM_CleanTrainerRecord(benchmark::State& state) {
  each_record(state, std::vector{trainer_sample(200, 90), trainer_sample(2600, 90), trainer_sample(205, 91),
                                 trainer_sample(0, 91), trainer_sample(210, 250), trainer_sample(208, 90)});
}

void BM_CleanSensorRecord(benchmark::State& state) {
  each_record(state, std::vector{sensor_sample(1000, 88), sensor_sample(1683, 90), sensor_sample(1683, 0),
                                 sensor_sample(2366, 90), sensor_sample(3049, 240)});
}

BENCHMARK(BM_HeartRate);
BENCHMARK(BM_SpeedCadence);
BENCHMARK(BM_CyclingPower);
BENCHMARK(BM_IndoorBikeData);
BENCHMARK(BM_FecNotification);
BENCHMARK(BM_CleanTrainerRecord);
BENCHMARK(BM_CleanSensorRecord);

}  // namespace

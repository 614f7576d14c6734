#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/stack/sim/peripheral.h"

namespace tavrin::testing {

// A device that advertises and offers what a test names and otherwise does
// nothing: values reach the central only when the test calls notify().
// Without characteristics, every driver's set-up rejects it.
class ScriptedPeripheral : public ble::stack::sim::Peripheral {
 public:
  ScriptedPeripheral(std::string address, std::optional<std::string> name,
                     std::optional<std::vector<std::string>> services, std::vector<std::string> characteristics = {})
      : Peripheral(std::move(address), std::move(name), services),
        services_(std::move(services).value_or(std::vector<std::string>{})),
        characteristics_(std::move(characteristics)) {}
  std::vector<std::string> services() const override { return services_; }
  std::vector<std::string> characteristics() const override { return characteristics_; }

 private:
  std::vector<std::string> services_;
  std::vector<std::string> characteristics_;
};

}  // namespace tavrin::testing

#include <stdexcept>

#include "ble/stack/central.h"

namespace tavrin::ble {
namespace {

// Placeholder until the BlueZ stack lands: every operation fails truthfully.
class UnavailableCentral : public Central {
 public:
  net::awaitable<std::vector<Advertisement>> discover(double) override {
    throw std::runtime_error("No Bluetooth stack is built into this program yet (BlueZ support is missing)");
    co_return std::vector<Advertisement>{};
  }
  std::shared_ptr<Client> make_client(const std::string&, double, DropHandler) override {
    throw std::runtime_error("No Bluetooth stack is built into this program yet (BlueZ support is missing)");
  }
};

}  // namespace

std::shared_ptr<Central> make_platform_central(net::any_io_executor) { return std::make_shared<UnavailableCentral>(); }

}  // namespace tavrin::ble

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ble/stack/platform_central.h"

namespace tavrin::ble::stack {
namespace {

// Windows' Bluetooth LE API is WinRT (Windows.Devices.Bluetooth), which this
// build does not carry yet. Until a WinRT Central sits in this folder, the
// radio reports itself unusable and says why, and every operation fails with
// the same words, so that the status answer and each failed connect tell the
// rider what to do.
constexpr const char* kNoStack =
    "this build has no Bluetooth stack for Windows yet; TAVRIN_BLE_BACKEND=sim gives the simulated radio";

// Fails where it is awaited, as a stack's operation would.
net::awaitable<void> fail() {
  throw std::runtime_error(kNoStack);
  co_return;
}

class NoStackClient : public Client {
 public:
  explicit NoStackClient(std::string address) : address_(std::move(address)) {}

  const std::string& address() const override { return address_; }
  net::awaitable<void> connect() override { co_await fail(); }
  bool is_connected() const override { return false; }
  net::awaitable<void> disconnect() override { co_return; }
  std::vector<std::string> services() const override { return {}; }
  bool has_characteristic(const std::string&) const override { return false; }
  net::awaitable<void> start_notify(std::string, NotifyHandler) override { co_await fail(); }
  net::awaitable<void> write(std::string, Bytes, bool) override { co_await fail(); }
  net::awaitable<Bytes> read(std::string) override {
    co_await fail();
    co_return Bytes{};
  }

 private:
  std::string address_;
};

class NoStackCentral : public Central {
 public:
  net::awaitable<std::vector<Advertisement>> discover(double) override {
    co_await fail();
    co_return std::vector<Advertisement>{};
  }
  std::shared_ptr<Client> make_client(const std::string& address, double, DropHandler) override {
    return std::make_shared<NoStackClient>(address);
  }
  // Nothing changes: there is no radio to follow.
  void watch(RadioStatusHandler) override {}
};

}  // namespace

std::shared_ptr<Central> make_platform_central(net::any_io_executor) { return std::make_shared<NoStackCentral>(); }

}  // namespace tavrin::ble::stack

#pragma once
// What the trainer tests share: a loop with a simulated radio, hex byte
// strings, encoder refusals, a capture of the trainer log channel, and short
// names for the trainer protocols' namespaces.
#include <cctype>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "ble/codec/fec_codec.h"
#include "ble/codec/ftms_codec.h"
#include "ble/stack/sim/radio.h"
#include "core/logging_setup.h"
#include "core/runtime/clock.h"
#include "core/runtime/loop.h"
#include "support/driver_harness.h"

namespace tavrin::test {

namespace sim = ble::sim;
namespace fec = ble::fec;
namespace ftms = ble::ftms;
using ble::Bytes;
using testing::hex_bytes;

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  static const char* digits = "0123456789ABCDEF";
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// A call that an encoder must refuse, and the std::out_of_range message it
// must give.
using Refusal = std::pair<std::function<void()>, const char*>;

inline void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& [encode, message] : cases) {
    try {
      encode();
      ADD_FAILURE() << "expected a refusal: " << message;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// A device that offers what a test names and otherwise does nothing: values
// reach the central only when the test calls notify().
class ScriptedPeripheral : public ble::sim::Peripheral {
 public:
  ScriptedPeripheral(std::string address, std::vector<std::string> services, std::vector<std::string> characteristics)
      : Peripheral(std::move(address), "Scripted", services),
        services_(std::move(services)),
        characteristics_(std::move(characteristics)) {}
  std::vector<std::string> services() const override { return services_; }
  std::vector<std::string> characteristics() const override { return characteristics_; }

 private:
  std::vector<std::string> services_;
  std::vector<std::string> characteristics_;
};

// A loop thread with a simulated radio on it; waits of the loop run fifty
// times faster than written, so a 2 s wait takes 40 ms: short, yet long
// enough that a busy machine does not turn answers into timeouts.
class SimRadioFixture {
 public:
  SimRadioFixture() : radio_(std::make_shared<ble::sim::Radio>(loop_.executor())) {
    runtime::set_time_scale(0.02);
  }
  ~SimRadioFixture() {
    drop_all_links();
    runtime::set_time_scale(1.0);
  }

  // Ends every link, and with it every stream into the test's handlers.
  void drop_all_links() {
    on_loop([this] {
      for (const auto& p : radio_->peripherals()) p->drop_link();
    });
  }

  template <typename T>
  T run(std::function<net::awaitable<T>()> op, double timeout_s = 10.0) {
    return loop_.run<T>(std::move(op), timeout_s);
  }

  // Adds `peripheral` and connects a client to it.
  std::shared_ptr<ble::Client> connect(const std::shared_ptr<ble::sim::Peripheral>& peripheral) {
    return run<std::shared_ptr<ble::Client>>([this, peripheral]() -> net::awaitable<std::shared_ptr<ble::Client>> {
      radio_->add(peripheral);
      auto client = radio_->make_client(peripheral->address(), 5.0, {});
      co_await client->connect();
      co_return client;
    });
  }

  // Runs `op` on the loop: its failure message, or "" when it succeeds.
  std::string failure_of(std::function<net::awaitable<void>()> op) {
    try {
      run<void>(std::move(op));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Runs `fn` on the loop thread and waits for it.
  void on_loop(std::function<void()> fn) {
    run<void>([&fn]() -> net::awaitable<void> {
      fn();
      co_return;
    });
  }

 protected:
  runtime::Loop loop_{"test-loop"};
  std::shared_ptr<ble::sim::Radio> radio_;
};

// Collects the lines of one log channel, at every level, while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& channel)
      : logger_(logging::channel(channel)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        level_(logger_->level()) {
    sink_->set_pattern("[%l] %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& line) const {
    for (auto l : lines()) {
      while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace tavrin::test

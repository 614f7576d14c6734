#pragma once
// A loop thread with a simulated radio on it: enough to run protocol
// clients and controllers as the manager runs them.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ble/stack/sim/radio.h"
#include "core/runtime/clock.h"
#include "core/runtime/loop.h"
#include "support/what_of.h"

namespace tavrin::testing {

// Waits of the loop run fifty times faster than written, so a 2 s wait
// takes 40 ms: short, yet long enough that a busy machine does not turn
// answers into timeouts.
class SimRadioFixture {
 public:
  SimRadioFixture() : radio_(std::make_shared<ble::stack::sim::Radio>(loop_.executor())) {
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

  // Adds `peripheral` and connects a client to it. A client belongs to the
  // loop, and so does its end (which ends the link and the peripheral's
  // tasks): when the test lets go of it, the client goes on the loop.
  std::shared_ptr<ble::stack::Client> connect(const std::shared_ptr<ble::stack::sim::Peripheral>& peripheral) {
    auto client = run<std::shared_ptr<ble::stack::Client>>([this, peripheral]() -> net::awaitable<std::shared_ptr<ble::stack::Client>> {
      radio_->add(peripheral);
      auto client = radio_->make_client(peripheral->address(), 5.0, {});
      co_await client->connect();
      co_return client;
    });
    ble::stack::Client* const held = client.get();
    return std::shared_ptr<ble::stack::Client>(held, [this, client = std::move(client)](ble::stack::Client*) mutable {
      loop_.post([client = std::move(client)] {});
    });
  }

  // Runs `op` on the loop: its failure message, or "" when it succeeds.
  std::string failure_of(std::function<net::awaitable<void>()> op) {
    return what_of([&] { run<void>(std::move(op)); });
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
  std::shared_ptr<ble::stack::sim::Radio> radio_;
};

}  // namespace tavrin::testing

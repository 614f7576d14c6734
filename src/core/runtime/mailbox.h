#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/event.h"

namespace tavrin::runtime {

// Messages from handlers on the loop to one task that takes them in order:
// a notification handler cannot await, so it posts, and the task awaits the
// next message. Loop only.
template <class T>
class Mailbox {
 public:
  void post(T message) {
    queue_.push_back(std::move(message));
    std::exchange(arrived_, std::make_shared<Event>())->set();
  }

  // The next message, once there is one. Throws Cancelled when the waiting
  // task is cancelled first.
  net::awaitable<T> next() {
    while (queue_.empty()) {
      const auto arrived = arrived_;
      co_await arrived->wait();
    }
    T message = std::move(queue_.front());
    queue_.pop_front();
    co_return message;
  }

  void clear() { queue_.clear(); }

 private:
  std::deque<T> queue_;
  std::shared_ptr<Event> arrived_ = std::make_shared<Event>();
};

}  // namespace tavrin::runtime

#include "core/runtime/loop.h"

#include <pthread.h>

#include <spdlog/spdlog.h>

namespace tavrin::runtime {

Loop::Loop(std::string thread_name) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, thread_name = std::move(thread_name), &started] {
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    started.set_value(std::this_thread::get_id());
    auto work = net::make_work_guard(context_);
    // A handler that throws must not end the loop: the process lives on it.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& e) {
        spdlog::error("Unhandled error on the event loop: {}", e.what());
      } catch (...) {
        spdlog::error("Unhandled error on the event loop");
      }
    }
  });
  thread_id_ = id.get();
}

Loop::~Loop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavrin::runtime

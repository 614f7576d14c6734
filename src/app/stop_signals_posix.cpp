/*
 * Collects SIGTERM and SIGINT in one dedicated thread instead of in signal handlers. The signals
 * are first blocked in the calling thread, whose later threads inherit the mask, and a detached
 * thread then takes them with sigwait. Blocking has to come before other threads start, or a
 * signal could reach one that still has the default action, which ends the process.
 */
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <thread>

#include "app/stop_signals.h"
#include "core/logging_setup.h"

namespace tavrin::app {
namespace {

constexpr std::array STOP_SIGNALS{SIGTERM, SIGINT};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : STOP_SIGNALS) sigaddset(&set, signal);
  return set;
}

}  // namespace

// Every thread inherits the mask, so the stop signals reach only the thread
// that waits for them.
void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signals(std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    pthread_setname_np(pthread_self(), "stop-signals");
    static const auto log = logging::channel("server");
    const sigset_t set = stop_signal_set();
    bool stopping = false;
    for (;;) {
      int signal = 0;
      // sigwait takes a blocked signal off the pending set, so ordinary code such as logging is
      // allowed here, unlike in a signal handler. An error just means waiting again.
      if (sigwait(&set, &signal) != 0) continue;
      if (stopping) {
        log->warn("Second SIG{}: exiting at once", sigabbrev_np(signal));
        // _exit runs no destructors or atexit handlers, so the log has to be flushed by hand. The
        // status is 128 plus the signal number: 143 for SIGTERM, 130 for SIGINT.
        logging::flush();
        ::_exit(128 + signal);
      }
      stopping = true;
      log->info("SIG{} received: stopping", sigabbrev_np(signal));
      // `stop` gets its own thread so that this loop returns to sigwait and can take a second
      // request while stopping is under way.
      std::thread(stop).detach();
    }
  }).detach();
}

}  // namespace tavrin::app

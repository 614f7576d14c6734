#include "core/logging_setup.h"
#include "core/logging_setup_system.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "core/util/home_directory.h"

namespace tavrin::logging {

std::tm local_time(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

std::string_view trace_log_line_end() { return "\n"; }

std::thread start_log_thread(std::function<void()> body) {
  // Created with every signal blocked, so none reaches it even before it runs.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread thread([body = std::move(body)] {
    pthread_setname_np(pthread_self(), "log");
    body();
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

std::filesystem::path btle_trace_log_path() {
  // A relative $XDG_STATE_HOME is to be ignored, as if unset.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  std::filesystem::path state = state_home ? state_home : "";
  if (!state.is_absolute()) state = home_directory() / ".local" / "state";
  return state / "Tavrin" / "btle.log";
}

}  // namespace tavrin::logging

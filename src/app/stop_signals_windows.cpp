#include <windows.h>

#include <atomic>
#include <thread>

#include "app/stop_signals.h"
#include "core/logging_setup.h"

namespace tavrin::app {
namespace {

std::function<void()> g_stop;
std::atomic<bool> g_stopping{false};

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "console close";
    case CTRL_LOGOFF_EVENT: return "logoff";
    default: return "shutdown";
  }
}

// Windows calls this on a thread of its own. After the console's closing,
// logoff or shutdown it ends the process once the handler returns, so for
// those the handler stops the backend itself (stop exits the process).
BOOL WINAPI on_console_event(DWORD event) {
  static const auto log = logging::channel("server");
  if (g_stopping.exchange(true)) {
    log->warn("Second {}: exiting at once", event_name(event));
    logging::flush();
    ::ExitProcess(128 + 2);
  }
  log->info("{} received: stopping", event_name(event));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) std::thread(g_stop).detach();
  else g_stop();
  return TRUE;
}

}  // namespace

// Console events arrive on a thread the system makes: nothing to block.
void block_stop_signals() {}

void wait_for_stop_signals(std::function<void()> stop) {
  g_stop = std::move(stop);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tavrin::app

#include "core/util/process.h"

#include <process.h>
#include <pthread.h>

#include <cstdlib>

namespace tavrin {

long process_id() { return _getpid(); }

// Through winpthreads, whose threads std::thread makes here: it gives the
// name to the debugger and the system as Windows keeps it.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

void exit_now(int status) { std::_Exit(status); }

}  // namespace tavrin

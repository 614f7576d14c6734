/*
 * Thin wrappers over libc and pthread calls.
 */
#include "core/util/process.h"

#include <pthread.h>
#include <unistd.h>

namespace tavrin {

long process_id() { return static_cast<long>(::getpid()); }

// Linux refuses a longer name outright, leaving the old one in place.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

void exit_now(int status) { ::_exit(status); }

}  // namespace tavrin

#include <sys/resource.h>

#include "api/http/open_files_limit.h"

namespace tavrin::api::http {

// The usual soft limit (1024) is far below what the system allows the
// process (the hard limit).
bool raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace tavrin::api::http

#include "api/http/open_files_limit.h"

namespace tavrin::api::http {

// Winsock sets a process no limit on its sockets below the system's own.
bool raise_open_files_limit() { return true; }

}  // namespace tavrin::api::http

#pragma once
#include <optional>
#include <string>

#include "control/process_control_state.h"
#include "core/util/json.h"

namespace tavrin::control::process_control {

// The server's GET /api/status answer on 127.0.0.1:`port`, or none when it
// does not come within `limit_s` seconds (connection, write and read
// together), is an HTTP error, or is not a JSON object.
std::optional<Json> fetch_status(int port, double limit_s);

// The "pid" of the status answer (0.75 s limit): an integer, a number cut
// toward zero, or a string holding an integer. None when missing, of any
// other kind, or out of checked_pid's range.
std::optional<Pid> pid_from_status(int port);

// The same conversion, for an answer already fetched.
std::optional<Pid> pid_of(const Json& status);

// POSTs `body` as JSON to `path` on 127.0.0.1:`port` and parses the answer
// body; none on any failure, an HTTP error status included.
std::optional<Json> post_json(int port, const std::string& path, const Json& body, double limit_s = 5.0);

}  // namespace tavrin::control::process_control

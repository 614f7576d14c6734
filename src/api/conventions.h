#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "api/http/router.h"
#include "core/util/json.h"
#include "core/util/net.h"

namespace tavrin::api {

// The API's log channel.
std::shared_ptr<spdlog::logger> app_log();

// A request the client got wrong: answered with its status and
// {"error": message}.
using ClientError = http::RequestError;

// Lenient reading: a body that is absent, not declared as JSON, does not
// parse or is not truthy is an empty object. A body that is JSON but not an
// object throws ClientError 400, since no field can be read from it, and so
// does one nested deeper than MAX_JSON_DEPTH.
Json read_lenient(const http::Request& request);

// Required-field reading: the body as JSON whatever its declared type. An
// empty or non-truthy body is an empty object (every field missing). A body
// that does not parse, is nested deeper than MAX_JSON_DEPTH or is not an
// object throws ClientError 400.
Json read_required(const http::Request& request);

// Whole-number conversion: a number (a fraction is cut toward zero), true or
// false, or a string holding a decimal integer with optional sign and blanks
// around it. Throws std::invalid_argument with a message saying why.
std::int64_t to_whole_number(const Json& value);

// Number conversion: a number, true or false, or a string holding a decimal
// number (sign, fraction, exponent, blanks around). Throws
// std::invalid_argument with a message saying why.
double to_number(const Json& value);

// The field's value, or nullptr when the object lacks it.
const Json* field(const Json& body, std::string_view name);

// Runs an endpoint's guarded work: a failure answers 500 {"error": message}
// and, when `log_text` is given, writes it at ERROR with the failure's kind
// and message attached. ClientError passes through as its own answer.
http::Response guarded(const char* log_text, const std::function<http::Response()>& work);
// guarded, for work that awaits.
net::awaitable<http::Response> guarded(const char* log_text, std::function<net::awaitable<http::Response>()> work);

// The description attached to an error log line: the failure's kind and
// message.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace tavrin::api

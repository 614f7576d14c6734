#pragma once
#include <cstdint>
#include <functional>
#include <limits>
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

// How every route that reads a body reads it. A body that is empty or only
// blanks is an empty object: every field takes its default or counts as
// missing. Any other body must be declared as JSON (application/json or a
// +json type), else ClientError 415, and must parse, else 400; one nested
// deeper than MAX_JSON_DEPTH is 400 too. A JSON value that is not truthy is
// an empty object; a truthy one that is not an object is 400, since no field
// can be read from it. Refused bodies are refused before anything is done.
Json read_body(const http::Request& request);

// The exit route's reading: a body that is absent, not declared as JSON,
// does not parse or is not truthy is an empty object, so that a careless
// exit still exits with the defaults. A JSON body that is not an object, or
// is nested deeper than MAX_JSON_DEPTH, throws ClientError 400.
Json read_lenient(const http::Request& request);

// How every route reads a field. Each answers nullopt when the body lacks
// the field and refuses with ClientError 400, naming the field, a value of
// another kind: null, true and false (never 1 or 0), an array, an object, a
// text that holds no such number.
//
// A number: a JSON number or a text holding a decimal number (sign,
// fraction, exponent, blanks around); "<name> must be a number". One too
// large to be finite: "<name> is out of range: <value>".
std::optional<double> number_field(const Json& body, std::string_view name);
// A whole number: a JSON number (a fraction is cut toward zero) or a text
// holding a decimal integer (sign, blanks around); "<name> must be an
// integer". One outside min..max: "<name> must be from <min> to <max>", or
// without bounds, one that a 64-bit integer cannot hold: "<name> is out of
// range: <value>".
std::optional<std::int64_t> whole_number_field(const Json& body, std::string_view name,
                                               std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                               std::int64_t max = std::numeric_limits<std::int64_t>::max());

// The field's value, or nullptr when the object lacks it.
const Json* field(const Json& body, std::string_view name);

// Runs an endpoint's guarded work: a failure answers 500 {"error": its
// failure_message} and, when `log_text` is given, writes it at ERROR with
// the failure's kind and message attached. ClientError passes through as its own answer.
http::Response guarded(const char* log_text, const std::function<http::Response()>& work);
// guarded, for work that awaits.
net::awaitable<http::Response> guarded(const char* log_text, std::function<net::awaitable<http::Response>()> work);

// The error text of a failure's answer: its message, or for one without
// (a cancellation) words that say what happened; never empty.
std::string failure_message(const std::exception_ptr& error);

// The description attached to an error log line: the failure's kind and
// message.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace tavrin::api

/*
 * Reads request bodies and their fields for the routes and turns what goes wrong into answers. A
 * handler calls read_body or read_lenient, which parse and yield an object, then takes values out
 * of it with field, number_field or whole_number_field. Bad input is refused by throwing
 * ClientError, not by a return value, so callers rely on something further out to catch it. For
 * the work it runs, guarded does so, sending a ClientError's own status and 500 for other standard
 * exceptions. The only state kept between requests is the log channel.
 */
#include "api/conventions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "core/logging_setup.h"
#include "core/runtime/errors.h"
#include "core/util/text.h"

namespace tavrin::api {
namespace {

std::string shown(const Json& value) { return json_prefix(value, 80); }

// A body nested deeper than any client writes is refused whichever way the
// route reads its body: no value that deep is ever built.
ParsedJson parse_body(const std::string& body) {
  auto parsed = parse_bounded(body);
  // Only too_deep is thrown here; other faults stay in the result, because read_body turns them
  // into a 400 and read_lenient into an empty object.
  if (parsed.fault == JsonFault::too_deep)
    throw ClientError(400, "Request body is nested too deeply (more than " + std::to_string(MAX_JSON_DEPTH) +
                               " levels of arrays and objects)");
  return parsed;
}

Json object_or_empty(Json parsed) {
  if (!truthy(parsed)) return Json::object();
  if (!parsed.is_object()) throw ClientError(400, "Request body must be a JSON object");
  return parsed;
}

// Digits with an optional sign, as Python's int() takes them (underscores
// between digits are not accepted here).
bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gates the strtod call in number_field, which by itself would also take "0x10", "inf" or "nan"
// and stop quietly at trailing text. Accepts "5.", ".5" and "1e3"; refuses "." and "1e".
bool is_decimal_number(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

[[noreturn]] void refuse(std::string_view name, std::string_view rule) {
  throw ClientError(400, fmt::format("{} {}", name, rule));
}

[[noreturn]] void refuse_out_of_range(std::string_view name, const Json& value) {
  throw ClientError(400, fmt::format("{} is out of range: {}", name, shown(value)));
}

// The text a number field may hold, without the blanks around it; nullopt
// for a value that is neither a JSON number nor such a text. A boolean is
// not a number: {"watts": true} must never be 1 W.
std::optional<std::string> numeric_text(const Json& value, bool (*holds)(std::string_view)) {
  if (!value.is_string()) return std::nullopt;
  std::string text(trim(value.get_ref<const std::string&>()));
  if (!holds(text)) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<spdlog::logger> app_log() {
  static const auto log = logging::channel("tavrin.api.app");
  return log;
}

Json read_body(const http::Request& request) {
  // Tested before the content type, so a request with no body needs no declaration.
  if (trim(request.body).empty()) return Json::object();
  // A body of another type is refused, not guessed at: a text/plain body is
  // what a page's fetch() sends for a string, and taking it for no fields
  // would apply every default (a grade of 0 %).
  if (!request.declares_json())
    throw ClientError(415, "Request body must be JSON: send it with Content-Type: application/json");
  auto parsed = parse_body(request.body);
  if (parsed.fault != JsonFault::none) throw ClientError(400, "Request body is not valid JSON");
  return object_or_empty(std::move(parsed.value));
}

Json read_lenient(const http::Request& request) {
  if (request.body.empty() || !request.declares_json()) return Json::object();
  auto parsed = parse_body(request.body);
  if (parsed.fault != JsonFault::none) return Json::object();
  return object_or_empty(std::move(parsed.value));
}

std::optional<double> number_field(const Json& body, std::string_view name) {
  const Json* value = field(body, name);
  if (!value) return std::nullopt;
  double number = 0;
  if (value->is_number()) number = value->get<double>();
  else if (const auto text = numeric_text(*value, is_decimal_number)) number = std::strtod(text->c_str(), nullptr);
  else refuse(name, "must be a number");
  // A text such as "1e999" has a valid form, but strtod turns it into infinity, which is refused
  // here.
  if (!std::isfinite(number)) refuse_out_of_range(name, *value);
  return number;
}

std::optional<std::int64_t> whole_number_field(const Json& body, std::string_view name, std::int64_t min,
                                               std::int64_t max) {
  const Json* value = field(body, name);
  if (!value) return std::nullopt;
  const bool bounded =
      min != std::numeric_limits<std::int64_t>::min() || max != std::numeric_limits<std::int64_t>::max();
  // Does not return: both refusals throw. The conversions that follow the calls below therefore
  // run only on values that fit.
  const auto outside = [&]() {
    if (bounded) refuse(name, fmt::format("must be from {} to {}", min, max));
    refuse_out_of_range(name, *value);
  };
  std::int64_t whole = 0;
  switch (value->type()) {
    case Json::value_t::number_integer: whole = value->get<std::int64_t>(); break;
    case Json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      // Must come before the cast: 9223372036854775808, one above the largest signed value, would
      // otherwise turn into a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) outside();
      whole = static_cast<std::int64_t>(u);
      break;
    }
    case Json::value_t::number_float: {
      // Cut before the range check, so 2.9 counts as 2, and -0.5 passes a minimum of 0 as zero.
      const double v = std::trunc(value->get<double>());
      // 2^63 is exact as a double; every double below it in magnitude fits.
      if (!std::isfinite(v) || v >= 0x1p63 || v < -0x1p63) outside();
      whole = static_cast<std::int64_t>(v);
      break;
    }
    default: {
      const auto text = numeric_text(*value, is_decimal_integer);
      if (!text) refuse(name, "must be an integer");
      // from_chars takes a leading minus but not a plus, so the plus is stepped over. front() is
      // valid because is_decimal_integer refuses an empty text.
      const auto* begin = text->data() + (text->front() == '+' ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(begin, text->data() + text->size(), whole);
      if (ec != std::errc() || ptr != text->data() + text->size()) outside();
    }
  }
  if (whole < min || whole > max) outside();
  return whole;
}

// The pointer leads into body and holds only while body lives unchanged. A field present with null
// gives a non-null pointer, which sets it apart from a missing one.
const Json* field(const Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::string describe_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const runtime::Timeout&) {
    return "Timeout (the operation did not finish in time)";
  } catch (const runtime::Cancelled&) {
    return "Cancelled (the operation was cancelled)";
  } catch (const std::exception& e) {
    // typeid of the caught reference gives the thrown object's real type, so the log names the
    // derived class.
    return boost::core::demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string failure_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const runtime::Cancelled&) {
    return "The request's work was cancelled before it finished";
  } catch (const std::exception& e) {
    if (*e.what()) return e.what();
    return "Failed without a message (" + boost::core::demangle(typeid(e).name()) + ")";
  } catch (...) {
    return "Failed without a message";
  }
}

namespace {

// Both guarded overloads pass in only failures caught as std::exception. ClientError has to be
// matched first, or it would be logged and answered as a 500.
http::Response guarded_failure(const char* log_text, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return http::Response::error(e.what(), e.status());
  } catch (const std::exception&) {
    if (log_text) app_log()->error("{}\n{}", log_text, describe_failure(error));
    return http::Response::error(failure_message(error), 500);
  }
}

}  // namespace

http::Response guarded(const char* log_text, const std::function<http::Response()>& work) {
  try {
    return work();
  } catch (const std::exception&) {
    return guarded_failure(log_text, std::current_exception());
  }
}

// work is taken by value so that the function and its captures live in this coroutine's frame
// while it is suspended; a reference could outlast a temporary passed by the caller.
net::awaitable<http::Response> guarded(const char* log_text, std::function<net::awaitable<http::Response>()> work) {
  std::exception_ptr failure;
  try {
    // The await has to stay inside the try: a failure of the work surfaces when it is awaited, not
    // when work() is called.
    co_return co_await work();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_return guarded_failure(log_text, failure);
}

}  // namespace tavrin::api

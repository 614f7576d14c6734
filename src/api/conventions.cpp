/*
 * Turns request bodies into JSON objects, their values into numbers and thrown failures into HTTP
 * answers. Both readers pass through parse_body and object_or_empty, so they share the depth limit
 * and the refusal of truthy non-objects, and differ in the declared type and in malformed text.
 * The number conversions throw std::invalid_argument, which guarded would answer with 500, so an
 * endpoint that wants a 400 must catch it and throw ClientError itself.
 */
#include "api/conventions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/core/demangle.hpp>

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
  // Only this fault is thrown here. Others stay in the result, because one reader takes them as an
  // empty object and the other refuses them.
  if (parsed.fault == JsonFault::too_deep)
    throw ClientError(400, "Request body is nested too deeply (more than " + std::to_string(MAX_JSON_DEPTH) +
                               " levels of arrays and objects)");
  return parsed;
}

Json object_or_empty(Json parsed) {
  // Tested before the object check, so a falsy body of another kind, such as null, gives {} and
  // not a 400.
  if (!truthy(parsed)) return Json::object();
  if (!parsed.is_object()) throw ClientError(400, "Request body must be a JSON object");
  return parsed;
}

// Digits with an optional sign, as Python's int() takes them (underscores
// between digits are not accepted here).
bool is_decimal_integer(std::string_view s) {
  // Only one sign is removed: "+-5" fails on the remaining '-', and a lone "-" fails as empty.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the shape before strtod sees the text, since strtod would also take "inf", "nan" and
// "0x10". Digits are counted on both sides of the point together, so "5." and ".5" pass while "."
// does not, and an exponent needs a digit of its own.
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
  // Trailing text is refused: "12abc" stops at index 2 of 5.
  return i == s.size();
}

std::int64_t checked_whole(double v, const Json& original) {
  // The bound is 2^63, as the largest int64 has no exact double. Both ends are exclusive, and the
  // test must precede the cast, which is undefined for values out of range. Within range -2.9
  // becomes -2.
  if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v <= -9.2233720368547758e18)
    throw std::invalid_argument("Whole number out of range: " + shown(original));
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

std::shared_ptr<spdlog::logger> app_log() {
  static const auto log = logging::channel("tavrin.api.app");
  return log;
}

Json read_lenient(const http::Request& request) {
  if (request.body.empty() || !request.declares_json()) return Json::object();
  auto parsed = parse_body(request.body);
  if (parsed.fault != JsonFault::none) return Json::object();
  return object_or_empty(std::move(parsed.value));
}

Json read_required(const http::Request& request) {
  // Blanks alone are no JSON and would otherwise be refused as malformed, so they are treated as
  // an absent body first.
  if (trim(request.body).empty()) return Json::object();
  auto parsed = parse_body(request.body);
  if (parsed.fault != JsonFault::none) throw ClientError(400, "Request body is not valid JSON");
  return object_or_empty(std::move(parsed.value));
}

std::int64_t to_whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Without this check a value above 2^63 - 1 would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("Whole number out of range: " + shown(value));
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: return checked_whole(value.get<double>(), value);
    case Json::value_t::string: {
      const auto text = trim(value.get_ref<const std::string&>());
      // Strings are stricter than numbers: the number 3.7 gives 3, but the string "3.7" is
      // refused.
      if (is_decimal_integer(text)) {
        std::int64_t out = 0;
        // std::from_chars takes a leading '-' but not a '+', so "+42" is read from its '4'. The
        // text has at least one digit here, so front() is valid.
        const auto* begin = text.data() + (text.front() == '+' ? 1 : 0);
        const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
        // The shape is already known to be right, so a failure here means the value does not fit,
        // as with "9223372036854775808".
        if (ec == std::errc() && ptr == text.data() + text.size()) return out;
        throw std::invalid_argument("Whole number out of range: " + shown(value));
      }
      throw std::invalid_argument("Not a whole number: " + shown(value));
    }
    default: throw std::invalid_argument("Not a whole number: " + shown(value));
  }
}

double to_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: {
      // Copied into a string because strtod needs a terminating null, which a trimmed part of a
      // longer text does not have.
      const std::string text(trim(value.get_ref<const std::string&>()));
      if (is_decimal_number(text)) {
        const double v = std::strtod(text.c_str(), nullptr);
        // "1e400" has the right shape but overflows to infinity, so it is refused here.
        if (std::isfinite(v)) return v;
        throw std::invalid_argument("Number out of range: " + shown(value));
      }
      throw std::invalid_argument("Not a number: " + shown(value));
    }
    default: throw std::invalid_argument("Not a number: " + shown(value));
  }
}

// The pointer leads into body and is valid only while body lives unchanged. A field holding JSON
// null is present and gives a non-null pointer.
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
    // typeid on the caught reference names the thrown type, so std::invalid_argument("x") is
    // described as "std::invalid_argument: x".
    return boost::core::demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ClientError is caught first so that it keeps its status and stays out of the error log. The
// client gets only the message of other failures, while the log also gets their kind. An exception
// of neither caught type passes through to the caller.
http::Response guarded(const char* log_text, const std::function<http::Response()>& work) {
  try {
    return work();
  } catch (const ClientError& e) {
    return http::Response::error(e.what(), e.status());
  } catch (const std::exception& e) {
    if (log_text) app_log()->error("{}\n{}", log_text, describe_failure(std::current_exception()));
    return http::Response::error(e.what(), 500);
  }
}

}  // namespace tavrin::api

/*
 * Finds the handler for a request by comparing path segments and turns the outcome into a
 * response. Adding a route splits its pattern once and appends it to routes_; find splits the
 * request's path the same way and returns a Match, which run or run_awaiting then consumes. A
 * Match points into routes_, so adding a route while one is in use could leave it dangling.
 */
#include "api/http/router.h"

#include <algorithm>

#include "core/util/text.h"

namespace tavrin::api::http {
namespace {

// Empty segments are dropped: "/a//b/" gives "a" and "b", and "/" gives none. The views point into
// `path`, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A pattern segment "<name>", which matches any one segment.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

bool Request::declares_json() const {
  auto type = header("Content-Type");
  if (!type) return false;
  // Without a ';' find gives npos and substr keeps the whole value; "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::string mime = ascii_lower(trim(std::string_view(*type).substr(0, type->find(';')), " "));
  return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw while the
  // answer is being built.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::error(std::string_view message, int status) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json(body, status);
}

void Router::add(std::string method, std::string pattern, Handler handler, Blocking blocking, Lane lane) {
  // `pattern` is copied, not moved, since split_path still reads it below.
  Route route{std::move(method), {}, std::move(handler), {}, blocking, lane, pattern};
  for (auto s : split_path(pattern)) route.segments.emplace_back(s);
  routes_.push_back(std::move(route));
}

void Router::add(std::string method, std::string pattern, AwaitingHandler handler, Lane lane) {
  Route route{std::move(method), {}, {}, std::move(handler), Blocking::never, lane, pattern};
  for (auto s : split_path(pattern)) route.segments.emplace_back(s);
  routes_.push_back(std::move(route));
}

std::vector<Router::Entry> Router::table() const {
  std::vector<Entry> out;
  for (const auto& route : routes_) {
    std::string pattern;
    for (const auto& segment : route.segments) pattern += "/" + segment;
    out.push_back({route.method, pattern.empty() ? "/" : pattern});
  }
  return out;
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (!is_parameter(route.segments[i]) && route.segments[i] != segments[i]) return false;
  return true;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  const auto segments = split_path(path);
  Match found;
  for (const auto& route : routes_) {
    if (!matches(route, segments)) continue;
    // A GET route also serves HEAD. The first fit wins, so a GET route added ahead of a HEAD route
    // for the same path takes its requests.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      found.route_ = &route;
      // The brackets are cut off the name: "<device_id>" has 11 characters, and the 9 from
      // position 1 become the key.
      for (std::size_t i = 0; i < segments.size(); ++i)
        if (is_parameter(route.segments[i]))
          found.params_[route.segments[i].substr(1, route.segments[i].size() - 2)] = std::string(segments[i]);
      return found;
    }
    // Several patterns can fit one path under the same method; the search keeps that method from
    // being listed twice in Allow.
    if (found.allowed_.find(route.method) == std::string::npos)
      found.allowed_ += (found.allowed_.empty() ? "" : ", ") + route.method;
  }
  return found;
}

net::awaitable<Response> Router::run_awaiting(Match match, Request& request) const {
  request.params = std::move(match.params_);
  try {
    // Awaited inside the try, so that a RequestError thrown after the handler has suspended is
    // caught too.
    co_return co_await match.route_->awaiting(request);
  } catch (const RequestError& e) {
    co_return Response::error(e.what(), e.status());
  }
}

Response Router::run(Match match, Request& request) const {
  if (match.route_) {
    request.params = std::move(match.params_);
    try {
      return match.route_->handler(request);
    } catch (const RequestError& e) {
      return Response::error(e.what(), e.status());
    }
  }
  if (!match.allowed_.empty()) {
    auto r = Response::error("Method " + request.method + " is not allowed on " + request.path, 405);
    r.headers.emplace_back("Allow", match.allowed_);
    return r;
  }
  return Response::error("Not found: " + request.path, 404);
}

}  // namespace tavrin::api::http

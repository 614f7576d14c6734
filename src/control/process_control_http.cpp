/*
 * Talks to the server on the loopback address, one short-lived connection per request, and turns
 * its answers into JSON and process ids. fetch_status and post_json both go through request_json,
 * which runs the exchange coroutine on a private event loop and blocks until it finishes. No state
 * is kept between calls. Failures of the exchange come back as an empty optional, so callers
 * cannot tell a refused connection from a timeout or an HTTP error.
 */
#include "control/process_control_http.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <limits>

#include "core/util/net.h"

namespace tavrin::control::process_control {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The control tool's answers are small; anything bigger is not our server.
constexpr std::uint64_t BODY_LIMIT = 1 << 20;

net::awaitable<std::optional<std::string>> exchange(http::request<http::string_body> request, std::uint16_t port,
                                                    std::chrono::steady_clock::duration limit) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  // One deadline for connecting, writing and reading together.
  stream.expires_after(limit);
  co_await stream.async_connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  co_await http::async_write(stream, request, net::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(BODY_LIMIT);
  co_await http::async_read(stream, buffer, parser, net::use_awaitable);
  beast::error_code ignored;
  // The whole answer is already in the parser, so an error here, such as the peer having closed
  // first, must not discard it.
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  const auto& response = parser.get();
  if (response.result_int() < 200 || response.result_int() >= 300) co_return std::nullopt;
  co_return response.body();
}

// Runs one request to completion on a loop of its own: the tool has no
// other work, and every failure (refused, timed out, garbled) means "no
// answer".
std::optional<Json> request_json(http::verb verb, int port, const std::string& target, std::optional<Json> body,
                                 double limit_s) {
  // Checked before the port is narrowed to 16 bits, where 65537 would become 1. The negated
  // comparison also turns away a NaN limit.
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max() || !(limit_s > 0)) return std::nullopt;
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::accept, "application/json");
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = dump_written(*body);
  }
  // Sets the length header from the body, so it has to come after the body is filled in.
  request.prepare_payload();
  // The cap of one day keeps a huge or infinite limit from overflowing the clock's integer ticks.
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(limit_s, 86400.0)));

  net::io_context context;
  std::optional<std::string> text;
  net::co_spawn(context, exchange(std::move(request), static_cast<std::uint16_t>(port), limit),
                [&](std::exception_ptr error, std::optional<std::string> result) {
                  // An exception thrown in exchange arrives here as `error` and leaves `text`
                  // empty, just as an HTTP error status does.
                  if (!error) text = std::move(result);
                });
  // Returns once the exchange has finished, so the locals captured by reference above outlive the
  // handler.
  context.run();
  if (!text) return std::nullopt;
  // Whatever answers on the port is written back out whole by `status`.
  auto parsed = parse_bounded(*text);
  if (parsed.fault != JsonFault::none) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

std::optional<Json> fetch_status(int port, double limit_s) {
  auto answer = request_json(http::verb::get, port, "/api/status", std::nullopt, limit_s);
  if (!answer || !answer->is_object()) return std::nullopt;
  return answer;
}

std::optional<Pid> pid_of(const Json& status) {
  const auto field = status.find("pid");
  if (field == status.end()) return std::nullopt;
  // Tested before the signed case, because is_number_integer holds for unsigned values too.
  if (field->is_number_unsigned()) {
    const auto value = field->get<std::uint64_t>();
    // Compared while still unsigned: a value beyond the signed range could turn negative in the
    // cast.
    return value > static_cast<std::uint64_t>(MAX_PID) ? std::nullopt : checked_pid(static_cast<long long>(value));
  }
  if (field->is_number_integer()) return checked_pid(field->get<std::int64_t>());
  if (field->is_number_float()) {
    const double value = field->get<double>();
    // The upper bound is MAX_PID + 1, exclusive, since the cast drops the fraction: 1234.9 gives
    // 1234. NaN fails the comparison, and 0.5 becomes 0, which is left to checked_pid.
    if (!(value > 0 && value < static_cast<double>(MAX_PID) + 1)) return std::nullopt;
    return checked_pid(static_cast<long long>(value));
  }
  if (field->is_string()) return parse_pid(field->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<Pid> pid_from_status(int port) {
  const auto status = fetch_status(port, 0.75);
  return status ? pid_of(*status) : std::nullopt;
}

std::optional<Json> post_json(int port, const std::string& path, const Json& body, double limit_s) {
  return request_json(http::verb::post, port, path, body, limit_s);
}

}  // namespace tavrin::control::process_control

/*
 * Decides from the text of the Host and Origin headers alone whether a request may proceed, and
 * builds the CORS headers for the answers. A request enters at refusal, which puts Host through
 * is_loopback_host when that check is on, and Origin through allows_origin, which reaches the same
 * host test once the scheme is cut off. No name is resolved, so a host in a spelling not accepted
 * here does not count as loopback.
 */
#include "api/http/origin_policy.h"

#include <algorithm>
#include <cctype>

#include "core/util/text.h"

namespace tavrin::api::http {
namespace {

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::ranges::all_of(text, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_loopback_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most three digits keeps std::stoi from overflowing; "127..1" fails on its empty part.
    if (part.empty() || part.size() > 3 ||
        !std::ranges::all_of(part, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      return false;
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Short forms such as "127.1" get here with two parts and are refused.
  return parts == 4;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  // The first colon decides: "localhost:8080" splits into name and port, while a bare "::1" leaves
  // ":1", which is no port, and is refused.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return iequals(name, "localhost") || is_loopback_ipv4(name);
}

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
  // Anything after the host and port, even a trailing slash, stays in this text and fails the host
  // test.
  return is_loopback_host(origin.substr(scheme.size()));
}

OriginPolicy::OriginPolicy(bool check_host, std::vector<std::string> allowed_origins)
    : check_host_(check_host), allowed_origins_(std::move(allowed_origins)) {}

bool OriginPolicy::allows_origin(std::string_view origin) const {
  return is_loopback_origin(origin) || origin.starts_with("file://") ||
         std::ranges::find(allowed_origins_, origin) != allowed_origins_.end();
}

std::optional<std::string> OriginPolicy::refusal(std::optional<std::string_view> host,
                                                 std::optional<std::string_view> origin) const {
  if (check_host_ && host && !is_loopback_host(*host)) return "Host not allowed: " + std::string(*host);
  if (origin && !allows_origin(*origin)) return "Origin not allowed: " + std::string(*origin);
  return std::nullopt;
}

// The origin is echoed because browsers reject "*" for requests with credentials, and Vary keeps a
// cache from handing one origin's answer to another.
HeaderList cors_headers(std::string_view origin) {
  return {{"Access-Control-Allow-Origin", std::string(origin)},
          {"Access-Control-Allow-Credentials", "true"},
          {"Vary", "Origin"}};
}

HeaderList preflight_headers(std::string_view request_headers, bool private_network) {
  HeaderList headers;
  headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, PUT, PATCH, POST, DELETE, OPTIONS");
  if (!request_headers.empty()) headers.emplace_back("Access-Control-Allow-Headers", std::string(request_headers));
  // In seconds: a browser may reuse the preflight answer for up to ten minutes.
  headers.emplace_back("Access-Control-Max-Age", "600");
  if (private_network) headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return headers;
}

}  // namespace tavrin::api::http

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Who may talk to the server: a defence against pages of other sites that
// a browser on this machine shows (cross-site requests, DNS rebinding).
namespace tavrin::api::http {

// "localhost", "127.x.y.z" or "[::1]", each with or without ":port".
bool is_loopback_host(std::string_view host);

// "http://" followed by a loopback host, and nothing else.
bool is_loopback_origin(std::string_view origin);

class OriginPolicy {
 public:
  // `check_host`: the server is bound to a loopback address, so a Host
  // naming anything else comes from a rebound DNS name.
  OriginPolicy(bool check_host, std::vector<std::string> allowed_origins);

  // Why a request with these Host and Origin headers must be refused, or
  // nullopt when it may proceed. Absent headers are not refused.
  std::optional<std::string> refusal(std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin) const;

  // A loopback origin, a file:// origin (no web site can send one), or one
  // of the allowed list. "null" is refused unless listed: a sandboxed
  // iframe or a data: URL of any web site sends it.
  bool allows_origin(std::string_view origin) const;

 private:
  bool check_host_;
  std::vector<std::string> allowed_origins_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers that let a page of `origin` read the answer (credentials
// included).
HeaderList cors_headers(std::string_view origin);

// The answer to a preflight asking for `request_headers`
// (Access-Control-Request-Headers, may be empty); `private_network` when it
// asks for access to the private network. Beside cors_headers, which every
// answer to an allowed origin carries once. Only for an origin the policy
// allows: the private-network opt-in would otherwise open the server to it.
HeaderList preflight_headers(std::string_view request_headers, bool private_network);

}  // namespace tavrin::api::http

#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/router.h"

namespace tavrin::api {

// The header that carries a lease's token on a trainer command.
inline constexpr const char* LEASE_HEADER = "X-Tavrin-Lease";

// Optional control leases, one per trainer: while a client holds one, only
// requests that carry its token steer that trainer. A lease ends when its
// holder releases it or lets its time run out; the trainer keeps whatever
// target it was last given either way, and every client keeps the stream.
// Without a lease nothing is checked. Tokens are bearer secrets: they are
// compared in constant time and never written anywhere but the grant's
// answer. Any thread.
class TrainerLeases {
 public:
  using Clock = std::chrono::steady_clock;

  struct Granted {
    std::string token;
    std::string client;
    double ttl_s = 0;
  };
  // A lease as others may see it: who holds it and for how long yet.
  struct Held {
    std::string trainer_id;
    std::string client;
    double expires_in_s = 0;
  };

  // A new lease on an unleased trainer; 409 naming the holder while another
  // holds one.
  Granted grant(const std::string& trainer_id, std::string client, double ttl_s, Clock::time_point now = Clock::now());
  // Gives the lease `ttl_s` from now. 404 without a lease, 409 naming the
  // holder for another token.
  Granted renew(const std::string& trainer_id, std::string_view token, double ttl_s,
                Clock::time_point now = Clock::now());
  // Ends the lease; 404 and 409 as renew.
  void release(const std::string& trainer_id, std::string_view token, Clock::time_point now = Clock::now());
  // Lets the request through when the trainer has no lease or the request
  // carries its token; otherwise throws RequestError 409 naming the holder.
  void require(const std::string& trainer_id, const http::Request& request, Clock::time_point now = Clock::now());

  std::vector<Held> held(Clock::time_point now = Clock::now());

 private:
  struct Lease {
    std::string token;
    std::string client;
    Clock::time_point expires;
  };
  // The trainer's lease unless it has run out (a lease that ran out is gone).
  Lease* live_locked(const std::string& trainer_id, Clock::time_point now);
  // The lease that `token` opens, else 404 or 409.
  Lease& opened_locked(const std::string& trainer_id, std::string_view token, Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Lease> leases_;
};

// Whether two texts are equal, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b) noexcept;

// The lease routes (grant, renew, release) on /api/trainer/<device_id>/lease.
void register_lease_routes(http::Router& router, TrainerLeases& leases);

}  // namespace tavrin::api

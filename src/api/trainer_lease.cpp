/*
 * Keeps at most one timed lease per trainer id in a mutex-guarded map and serves it over HTTP. A
 * route handler reads and checks the request's fields, calls the matching TrainerLeases method and
 * shapes the answer; refusals travel as a thrown ClientError. Granting creates the token, which
 * renewing, releasing and steering a leased trainer must then present. No timer runs: expiry is
 * judged against the `now` passed in, and a lapsed entry stays in the map until a grant or a
 * lookup of that trainer removes it.
 */
#include "api/trainer_lease.h"

#include <fmt/format.h>

#include "api/conventions.h"
#include "api/socketio/random_id.h"
#include "core/util/text.h"

namespace tavrin::api {
namespace {

constexpr double MAX_TTL_S = 3600;
constexpr std::size_t MAX_CLIENT_NAME = 64;

ClientError held_by(const std::string& trainer_id, const std::string& client) {
  return ClientError(409, fmt::format("Trainer {} is leased to {}", trainer_id, client));
}

// The cast cuts off what is finer than a clock tick. ttl_field keeps the routes' values within an
// hour, so the result fits the clock's duration.
TrainerLeases::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<TrainerLeases::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer text is looked at, whatever differs first.
  const std::size_t n = std::max(a.size(), b.size());
  // Starting at 1 for unequal lengths matters because the shorter text is padded with zeros below:
  // "ab" and "ab" plus a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are only ever added: 'a' against 'c' sets bit 2, and no later matching byte can
    // clear it.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The caller must hold mutex_ and keep holding it while using the pointer, which leads into the
// map. The `_locked` methods take no lock themselves, since std::mutex cannot be locked twice by
// one thread.
TrainerLeases::Lease* TrainerLeases::live_locked(const std::string& trainer_id, Clock::time_point now) {
  const auto it = leases_.find(trainer_id);
  if (it == leases_.end()) return nullptr;
  // The end instant no longer counts: a 30 s lease granted at 100 s is live at 129.9 s and gone at
  // 130 s.
  if (it->second.expires <= now) {
    leases_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// A lapsed lease gives 404 even to its former holder, because the lookup comes before the token
// check.
TrainerLeases::Lease& TrainerLeases::opened_locked(const std::string& trainer_id, std::string_view token,
                                                   Clock::time_point now) {
  auto* lease = live_locked(trainer_id, now);
  if (!lease) throw ClientError(404, fmt::format("Trainer {} has no lease", trainer_id));
  if (!same_secret(lease->token, token)) throw held_by(trainer_id, lease->client);
  return *lease;
}

TrainerLeases::Granted TrainerLeases::grant(const std::string& trainer_id, std::string client, double ttl_s,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Leases that ran out go here, so that the map holds live ones only.
  std::erase_if(leases_, [now](const auto& entry) { return entry.second.expires <= now; });
  // The sweep has just run, so an entry found here is live. It refuses the holder too: a second
  // grant does not extend a lease, renew does.
  if (const auto held = leases_.find(trainer_id); held != leases_.end()) throw held_by(trainer_id, held->second.client);
  Lease lease{socketio::random_id() + socketio::random_id(), std::move(client), now + seconds(ttl_s)};
  // The reference stays good under the lock, and Granted takes copies of the strings, so nothing
  // handed out points into the map.
  const auto& made = leases_.insert_or_assign(trainer_id, std::move(lease)).first->second;
  return Granted{made.token, made.client, ttl_s};
}

TrainerLeases::Granted TrainerLeases::renew(const std::string& trainer_id, std::string_view token, double ttl_s,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& lease = opened_locked(trainer_id, token, now);
  // The time is replaced, not added to: with 10 s left, renewing for 30 s leaves 30 s, and a short
  // ttl_s can bring the end nearer. The token stays the same.
  lease.expires = now + seconds(ttl_s);
  return Granted{lease.token, lease.client, ttl_s};
}

void TrainerLeases::release(const std::string& trainer_id, std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Called for its exceptions alone; past this line the token has matched, and the erase happens
  // under the same lock.
  opened_locked(trainer_id, token, now);
  leases_.erase(trainer_id);
}

void TrainerLeases::require(const std::string& trainer_id, const http::Request& request, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto* lease = live_locked(trainer_id, now);
  // Without a live lease the header is not even read, so a request that still carries an old token
  // passes.
  if (!lease) return;
  const auto token = request.header(LEASE_HEADER);
  if (!token || !same_secret(lease->token, *token)) throw held_by(trainer_id, lease->client);
}

std::vector<TrainerLeases::Held> TrainerLeases::held(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Held> out;
  // Lapsed leases are skipped but not erased here. The list comes out in order of trainer id, as
  // the map is sorted.
  for (const auto& [id, lease] : leases_)
    if (lease.expires > now)
      out.push_back(Held{id, lease.client, std::chrono::duration<double>(lease.expires - now).count()});
  return out;
}

namespace {

double ttl_field(const Json& body) {
  const double ttl = number_field(body, "ttl_s").value_or(30.0);
  // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
  if (!(ttl > 0 && ttl <= MAX_TTL_S))
    throw ClientError(400, fmt::format("ttl_s must be more than 0 and at most {}", MAX_TTL_S));
  return ttl;
}

std::string client_field(const Json& body) {
  const Json* value = field(body, "client");
  if (!value || !value->is_string()) throw ClientError(400, "client must be a string naming the application");
  // Trimmed before the length check, so a name of blanks alone counts as empty, and surrounding
  // blanks do not use up the limit.
  std::string name = std::string(trim(value->get<std::string>()));
  if (name.empty() || name.size() > MAX_CLIENT_NAME)
    throw ClientError(400, fmt::format("client must be from 1 to {} characters", MAX_CLIENT_NAME));
  return name;
}

// A missing or empty header is a malformed request (400), unlike a token that does not match
// (409).
std::string token_header(const http::Request& request) {
  auto token = request.header(LEASE_HEADER);
  if (!token || token->empty()) throw ClientError(400, fmt::format("{} header is required", LEASE_HEADER));
  return *token;
}

http::Response lease_answer(const std::string& trainer_id, const TrainerLeases::Granted& granted) {
  return http::Response::json(
      {{"trainer_id", trainer_id}, {"client", granted.client}, {"token", granted.token}, {"ttl_s", granted.ttl_s}});
}

}  // namespace

// The handlers keep a reference to `leases`, which must therefore outlive the router's use of
// them.
void register_lease_routes(http::Router& router, TrainerLeases& leases) {
  constexpr const char* path = "/api/trainer/<device_id>/lease";
  router.add(
      "POST", path,
      [&leases](const http::Request& request) {
        // Body, name and time are all checked before grant is called, so a refused request never
        // leaves a lease behind.
        const Json body = read_body(request);
        auto client = client_field(body);
        const double ttl = ttl_field(body);
        const auto& id = request.params.at("device_id");
        return lease_answer(id, leases.grant(id, std::move(client), ttl));
      },
      http::Blocking::never, http::Lane::command);
  router.add(
      "PUT", path,
      [&leases](const http::Request& request) {
        const auto token = token_header(request);
        const double ttl = ttl_field(read_body(request));
        const auto& id = request.params.at("device_id");
        return lease_answer(id, leases.renew(id, token, ttl));
      },
      http::Blocking::never, http::Lane::command);
  router.add(
      "DELETE", path,
      [&leases](const http::Request& request) {
        const auto& id = request.params.at("device_id");
        leases.release(id, token_header(request));
        return http::Response::json({{"message", "Lease released"}});
      },
      http::Blocking::never, http::Lane::command);
}

}  // namespace tavrin::api

#pragma once
// The pending-user token: a signed, time-stamped JSON payload carried in the pending-user
// cookie. Layout (see docs/pending-token.md):
//   base64url(payload JSON) "." decimal Unix seconds "." base64url(HMAC-SHA256(key, first two parts))
// with key = HMAC-SHA256(csrf_secret, salt).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::routers {

using Json = nlohmann::ordered_json;

// Private to this signer; whoever issues the cookie must use the same text.
inline constexpr std::string_view kPendingSalt = "vesk-pending";
inline constexpr std::int64_t kPendingMaxAge = 1800;
// How far ahead of our clock an issuer's time stamp may be (clocks of two machines drift).
inline constexpr std::int64_t kPendingClockSkew = 60;

// Seconds since the Unix epoch; injectable so tests can move time.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

class PendingSigner {
 public:
  explicit PendingSigner(std::string_view secret, std::string_view salt = kPendingSalt,
                         Clock clock = system_clock_seconds);

  // Signs the payload with the clock's current time, or with the time given.
  std::string sign(const Json& payload) const;
  std::string sign(const Json& payload, std::int64_t timestamp) const;
  // The payload when the signature holds, the token reads and it was signed at most `max_age`
  // seconds ago; nothing otherwise.
  std::optional<Json> unsign(std::string_view token, std::int64_t max_age = kPendingMaxAge) const;

 private:
  std::string signature(std::string_view signed_part) const;
  std::string key_;
  Clock clock_;
};

// The person asking for access, as the payload names them.
struct PendingUser {
  std::string email;
  std::string nombre;
  std::optional<std::string> csrf;
};

// A payload that no correct issuer makes (not an object, "email" or "nombre" missing or not
// text, "csrf" neither absent nor text) gives nothing.
std::optional<PendingUser> pending_user_from(const Json& payload);

}  // namespace vesk::routers

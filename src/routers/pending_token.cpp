/*
 * Issues and checks the signed, time-stamped token that carries a pending user between requests.
 * PendingSigner derives its key once as the HMAC of the secret over a salt; sign writes the
 * base64url JSON payload, a dot, the time stamp, a dot and the base64url MAC of everything before
 * it. unsign verifies that MAC before reading the stamp or payload, then applies the age window.
 * pending_user_from turns a verified payload into a PendingUser.
 */
#include "routers/pending_token.hpp"

#include <chrono>
#include <stdexcept>

#include "routers/auth_crypto.hpp"

namespace vesk::routers {
namespace {

// Twelve digits reach beyond the year 33000 and cannot overflow.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  // A leading zero is refused so each time stamp has one spelling; "0" alone is allowed.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::int64_t system_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

PendingSigner::PendingSigner(std::string_view secret, std::string_view salt, Clock clock)
    : key_(crypto::hmac_sha256(secret, salt)), clock_(std::move(clock)) {
  // An empty clock falls back to the system clock, so clock_ is always callable.
  if (!clock_) clock_ = system_clock_seconds;
}

std::string PendingSigner::signature(std::string_view signed_part) const {
  return crypto::base64url_encode(crypto::hmac_sha256(key_, signed_part));
}

std::string PendingSigner::sign(const Json& payload) const { return sign(payload, clock_()); }

std::string PendingSigner::sign(const Json& payload, std::int64_t timestamp) const {
  if (timestamp < 0) throw std::invalid_argument("time stamp before the epoch");
  // The payload {"a":1} stamped 1000 gives "eyJhIjoxfQ.1000." followed by the encoded MAC of that
  // prefix.
  std::string part = crypto::base64url_encode(payload.dump()) + "." + std::to_string(timestamp);
  return part + "." + signature(part);
}

std::optional<Json> PendingSigner::unsign(std::string_view token, std::int64_t max_age) const {
  auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  auto signed_part = token.substr(0, last);
  auto mac = token.substr(last + 1);
  auto first = signed_part.find('.');
  // The signed part must hold exactly one dot, between payload and time stamp.
  if (first == std::string_view::npos || signed_part.find('.', first + 1) != std::string_view::npos)
    return std::nullopt;
  if (!crypto::constant_time_equals(signature(signed_part), mac)) return std::nullopt;

  auto stamp = parse_timestamp(signed_part.substr(first + 1));
  if (!stamp) return std::nullopt;
  const std::int64_t now = clock_();
  // With max_age 600 and a stamp of 1000, now 1600 is accepted and 1601 refused; stamps ahead of
  // now by more than kPendingClockSkew are refused too.
  if (now - *stamp > max_age || *stamp - now > kPendingClockSkew) return std::nullopt;

  auto text = crypto::base64url_decode(signed_part.substr(0, first));
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<PendingUser> pending_user_from(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto email = payload.find("email");
  auto nombre = payload.find("nombre");
  // Both strings are required; other members are ignored, and a "csrf" member, when present, must
  // also be a string.
  if (email == payload.end() || !email->is_string() || nombre == payload.end() || !nombre->is_string())
    return std::nullopt;
  PendingUser user{email->get<std::string>(), nombre->get<std::string>(), std::nullopt};
  if (auto csrf = payload.find("csrf"); csrf != payload.end()) {
    if (!csrf->is_string()) return std::nullopt;
    user.csrf = csrf->get<std::string>();
  }
  return user;
}

}  // namespace vesk::routers

#pragma once
// The sign-in's anti-forgery state, the login error messages and the post-sign-in path.
#include <optional>
#include <string>
#include <string_view>

namespace vesk::routers {

inline constexpr std::string_view kStateCookie = "vesk_oauth_state";
inline constexpr long long kStateCookieMaxAge = 600;

struct OAuthState {
  std::string state;         // 32 lower-case hex characters
  std::string cookie_value;  // "{state}.{mac}"
};

// HMAC-SHA256 of the state keyed with the secret, as 64 lower-case hex characters.
std::string state_mac(std::string_view secret, std::string_view state);

// A fresh state (16 random bytes) and its cookie value, keyed with `csrf_secret`.
OAuthState _make_state();
OAuthState _make_state(std::string_view secret);

// True only when the cookie's MAC matches its state part and that part is the returned state.
bool _validate_state(std::string_view cookie_value, std::string_view returned_state);
bool _validate_state(std::string_view cookie_value, std::string_view returned_state, std::string_view secret);

// The login page's message for an error code; nothing for an unknown, empty or absent code.
std::optional<std::string> login_error_message(const std::optional<std::string>& code);

// The path to land on after sign-in, ready for a Location header: "/" for anything that could
// leave the site or split the header; otherwise the value as it came, with bytes beyond ASCII
// percent-encoded.
std::string _safe_next(const std::optional<std::string>& next);

}  // namespace vesk::routers

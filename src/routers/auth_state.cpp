/*
 * Guards the OAuth sign-in round trip and where it lands afterwards. _make_state draws a random
 * state and pairs it with its HMAC under the CSRF secret in a cookie value. On return,
 * _validate_state recomputes that HMAC and requires the cookie's state to equal the one sent back,
 * so a cookie cannot be made without the secret or reused for another state. login_error_message
 * turns an error code into the login page's text, and _safe_next vets the post-sign-in path.
 */
#include "routers/auth_state.hpp"

#include "config/settings.hpp"
#include "routers/auth_crypto.hpp"

namespace vesk::routers {

std::string state_mac(std::string_view secret, std::string_view state) {
  return crypto::to_hex(crypto::hmac_sha256(secret, state));
}

OAuthState _make_state(std::string_view secret) {
  OAuthState out;
  out.state = crypto::to_hex(crypto::random_bytes(16));
  out.cookie_value = out.state + "." + state_mac(secret, out.state);
  return out;
}

OAuthState _make_state() { return _make_state(config::settings().csrf_secret); }

bool _validate_state(std::string_view cookie_value, std::string_view returned_state, std::string_view secret) {
  // An absent cookie or state parameter fails before any hashing.
  if (cookie_value.empty() || returned_state.empty()) return false;
  // The first dot splits the value; the state part is hex and never contains one.
  auto dot = cookie_value.find('.');
  if (dot == std::string_view::npos) return false;
  auto state = cookie_value.substr(0, dot);
  auto mac = cookie_value.substr(dot + 1);
  // Both checks always run, so the time taken says nothing about which one failed.
  bool mac_ok = crypto::constant_time_equals(state_mac(secret, state), mac);
  bool same_state = state == returned_state;
  return mac_ok && same_state;
}

bool _validate_state(std::string_view cookie_value, std::string_view returned_state) {
  return _validate_state(cookie_value, returned_state, config::settings().csrf_secret);
}

std::optional<std::string> login_error_message(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::nullopt;
  if (*code == "no_access") return "Tu cuenta de Google no tiene acceso a este sistema. Contacta al administrador.";
  if (*code == "google_error") return "Error al conectar con Google. Intenta de nuevo.";
  if (*code == "invalid_state") return "Error de seguridad. Intenta de nuevo.";
  if (*code == "inactive") return "Tu cuenta está desactivada. Contacta al administrador.";
  if (*code == "cloud_offline")
    return "Error Crítico 503: Nube Administrativa Inalcanzable. Revisa tu conexión de red o contacta a soporte "
           "técnico.";
  return std::nullopt;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Browsers drop tab, CR and LF inside URLs and read "\" as "/"; "/ /", "/./" and "/../" are
// where a path can be bent into "//host". Such values are refused outright rather than repaired.
bool leads_off_site(std::string_view v) {
  // Only paths on this site pass: a value not starting with '/', or starting with "//"
  // (scheme-relative), is refused.
  if (!v.starts_with('/') || v.starts_with("//")) return true;
  for (unsigned char c : v)
    if (c == '\\' || c < 0x20 || c == 0x7F) return true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '/') continue;
    // After each slash, spaces are skipped and a further slash or backslash refuses the value,
    // catching "/ /host"; other whitespace was already refused as a control character.
    std::size_t j = i + 1;
    while (j < v.size() && is_space(v[j])) ++j;
    if (j < v.size() && (v[j] == '/' || v[j] == '\\')) return true;
    std::size_t dots = 0;
    // One or two dots followed by a separator also refuse it: "/a/../b" and "/./x" are refused,
    // while "/a/.b" passes.
    for (j = i + 1; j < v.size() && v[j] == '.' && dots < 2; ++j) ++dots;
    if (dots > 0 && j < v.size() && (v[j] == '/' || v[j] == '\\')) return true;
  }
  return false;
}

}  // namespace

std::string _safe_next(const std::optional<std::string>& next) {
  if (!next || leads_off_site(*next)) return "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(next->size());
  // ASCII bytes are kept; others become %XX in upper-case hex, so UTF-8 "é" (C3 A9) becomes
  // "%C3%A9".
  for (unsigned char c : *next) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vesk::routers

#pragma once
// Client of the web-admin service: sign-in, session checks, sign-out, the catalogue and
// access requests. No operation throws to its caller; every failure becomes a result.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vesk::services {

// Default headers of every request made here.
extern const http::Params USER_AGENT_HEADERS;

// Where the web-admin service lives and how long each phase of a call may take.
// Callers use the settings; tests point it at a stand-in and may shorten the time-outs.
struct WebAdminTarget {
  std::string base_url;                           // used unchanged: endpoint = base_url + "/" + file name
  std::chrono::milliseconds short_timeout{5000};  // verify, logout, access requests
  std::chrono::milliseconds long_timeout{10000};  // sign-in, catalogue, report

  std::string endpoint(std::string_view file) const;
  static WebAdminTarget from_settings();
};

// The outcome of authenticating an address: admitted (token, rol, expires) or refused (error).
struct WebAdminSession {
  std::string token;
  std::string rol;
  http::Json expires;  // as the service sent it; nothing reads it
  std::string error;   // empty when admitted; else "no_access" or "cloud_offline"

  bool admitted() const { return error.empty(); }
};

// A JSON value counts as true unless it is false, null, zero, "", [] or {}.
bool counts_as_true(const http::Json& value);
// The member `field` of `object` counts as true (absent counts as false; a non-object has no members).
bool counts_as_true(const http::Json& object, std::string_view field);

boost::asio::awaitable<WebAdminSession> authenticate_with_web_admin(std::string email, std::string nombre);
boost::asio::awaitable<WebAdminSession> authenticate_with_web_admin(const WebAdminTarget& target, std::string email,
                                                                    std::string nombre);

// The role the service names for the token, or nothing when the token is not valid.
boost::asio::awaitable<std::optional<std::string>> verify_session_with_web_admin(std::string token);
boost::asio::awaitable<std::optional<std::string>> verify_session_with_web_admin(const WebAdminTarget& target,
                                                                                 std::string token);

boost::asio::awaitable<void> destroy_cloud_session(std::string token);
boost::asio::awaitable<void> destroy_cloud_session(const WebAdminTarget& target, std::string token);

// The catalogue as the service sent it (any JSON value), or nothing.
boost::asio::awaitable<std::optional<http::Json>> fetch_accesos(std::string token);
boost::asio::awaitable<std::optional<http::Json>> fetch_accesos(const WebAdminTarget& target, std::string token);

boost::asio::awaitable<bool> has_solicitud_pendiente(std::string email);
boost::asio::awaitable<bool> has_solicitud_pendiente(const WebAdminTarget& target, std::string email);

// True when the service took the request: any answer but a 5xx. No answer at all, or a 5xx, is false,
// so the person is not told it was sent.
boost::asio::awaitable<bool> crear_solicitud(std::string email, std::string nombre, std::string mensaje);
boost::asio::awaitable<bool> crear_solicitud(const WebAdminTarget& target, std::string email, std::string nombre,
                                             std::string mensaje);

}  // namespace vesk::services

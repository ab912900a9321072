#pragma once
// Session resolution: who made a request, asked afresh of the web-admin service every time.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "services/data_service.hpp"

namespace vesk::routers {

// What a signed-in request resolves to: the session token as the browser sent it and the role.
struct UserRecord {
  std::string token;
  std::string rol;

  bool operator==(const UserRecord&) const = default;
};

// The user behind the request's session cookie, or nothing. Without a cookie (or with an
// empty one) the service is not asked; otherwise exactly one verification is made.
boost::asio::awaitable<std::optional<UserRecord>> get_current_user(const http::Request& request);
boost::asio::awaitable<std::optional<UserRecord>> get_current_user(const http::Request& request,
                                                                   const services::WebAdminTarget& target);

// Route guards: store the resolved UserRecord in Request::locals, or refuse with
// 401 "No autenticado" (and, for admin_user, 403 "Acceso restringido a administradores").
boost::asio::awaitable<void> auth_user(http::Request& request);
boost::asio::awaitable<void> admin_user(http::Request& request);

// The same guards against an explicit web-admin target.
http::Guard make_auth_user(services::WebAdminTarget target);
http::Guard make_admin_user(services::WebAdminTarget target);

// The record a guard stored; throws std::logic_error when the route has no such guard.
const UserRecord& guarded_user(const http::Request& request);

}  // namespace vesk::routers

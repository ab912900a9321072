/*
 * Resolves a request's session cookie into a UserRecord by asking the web-admin service, and
 * builds route guards on that. Each guard runs require_user, which turns a missing user into a
 * 401, then stores the record in Request::locals. guarded_user reads it back from there, so it
 * works only on routes whose guard has already run. The plain entry points read the target from
 * settings on every call, while the make_ factories capture one target for the guard's whole life.
 */
#include "routers/session.hpp"

#include <stdexcept>

#include "config/settings.hpp"

namespace vesk::routers {

namespace asio = boost::asio;

namespace {

constexpr const char* kNotAuthenticated = "No autenticado";
constexpr const char* kAdminsOnly = "Acceso restringido a administradores";

asio::awaitable<UserRecord> require_user(http::Request& request, const services::WebAdminTarget& target) {
  auto user = co_await get_current_user(request, target);
  // A missing cookie, an empty cookie, a failed call and an empty role all end in this same 401.
  if (!user) throw http::HttpError(401, kNotAuthenticated);
  co_return std::move(*user);
}

asio::awaitable<void> guard_auth(http::Request& request, services::WebAdminTarget target) {
  request.locals = co_await require_user(request, target);
}

asio::awaitable<void> guard_admin(http::Request& request, services::WebAdminTarget target) {
  auto user = co_await require_user(request, target);
  // The role is compared exactly as text, so "Admin" or "admin " is refused with 403 even though
  // authentication succeeded.
  if (user.rol != "admin") throw http::HttpError(403, kAdminsOnly);
  request.locals = std::move(user);
}

}  // namespace

asio::awaitable<std::optional<UserRecord>> get_current_user(const http::Request& request) {
  co_return co_await get_current_user(request, services::WebAdminTarget::from_settings());
}

asio::awaitable<std::optional<UserRecord>> get_current_user(const http::Request& request,
                                                            const services::WebAdminTarget& target) {
  auto token = request.cookie(config::settings().session_cookie);
  if (!token || token->empty()) co_return std::nullopt;
  auto rol = co_await services::verify_session_with_web_admin(target, *token);
  // An empty role counts as no session, so a record returned here always has a non-empty rol.
  if (!rol || rol->empty()) co_return std::nullopt;
  co_return UserRecord{std::move(*token), std::move(*rol)};
}

asio::awaitable<void> auth_user(http::Request& request) {
  co_await guard_auth(request, services::WebAdminTarget::from_settings());
}

asio::awaitable<void> admin_user(http::Request& request) {
  co_await guard_admin(request, services::WebAdminTarget::from_settings());
}

http::Guard make_auth_user(services::WebAdminTarget target) {
  // guard_auth takes the target by value, so each request works on its own copy of the captured
  // target.
  return [target = std::move(target)](http::Request& request) { return guard_auth(request, target); };
}

http::Guard make_admin_user(services::WebAdminTarget target) {
  return [target = std::move(target)](http::Request& request) { return guard_admin(request, target); };
}

const UserRecord& guarded_user(const http::Request& request) {
  // The pointer form of any_cast yields null instead of throwing when locals is empty or holds
  // another type.
  const auto* user = std::any_cast<UserRecord>(&request.locals);
  if (!user) throw std::logic_error("route has no session guard");
  return *user;
}

}  // namespace vesk::routers

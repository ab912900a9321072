#pragma once
// The API route group, under "/api"; every route guarded by auth_user.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "services/data_service.hpp"

namespace vesk::routers {

// The group against the configured web-admin service (reads the settings).
std::shared_ptr<http::Router> build_api_router();
// The group against an explicit web-admin service.
std::shared_ptr<http::Router> build_api_router(const services::WebAdminTarget& target);

// Handlers; each expects the UserRecord that auth_user stored in the request.
boost::asio::awaitable<http::Response> get_accesos(http::Request& request, services::WebAdminTarget target);
boost::asio::awaitable<http::Response> verify_session_polling(http::Request& request);
boost::asio::awaitable<http::Response> reporte_admin(http::Request& request, services::WebAdminTarget target);

}  // namespace vesk::routers

/*
 * Serves the dashboard page at "/". The signed-in user is looked up from the request, and a
 * request with no user is sent to the logout route. Otherwise index.html is rendered with the
 * request context, the user's token and role, a placeholder initial and an admin flag.
 */
#include "app/app.hpp"
#include "routers/session.hpp"

namespace vesk::app {

namespace asio = boost::asio;
using http::Json;

namespace {

asio::awaitable<http::Response> dashboard(http::Request& request, std::shared_ptr<const http::Templates> templates) {
  auto user = co_await routers::get_current_user(request);
  if (!user) co_return http::Response::redirect("/auth/logout");
  Json record = Json::object();
  record["token"] = user->token;
  record["rol"] = user->rol;
  Json context = Json::object();
  context["request"] = http::request_context(request);
  context["user"] = std::move(record);
  // The user record carries no name, so there is no letter to show.
  context["initial"] = "?";
  context["is_admin"] = user->rol == "admin";
  co_return templates->response("index.html", context);
}

}  // namespace

void mount_dashboard(http::Router& router, std::shared_ptr<const http::Templates> templates) {
  // The lambda holds the templates pointer moved into it, so every request to "/" renders with the
  // same templates object.
  router.get("/", [templates = std::move(templates)](http::Request& request) { return dashboard(request, templates); });
}

}  // namespace vesk::app

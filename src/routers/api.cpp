#include "routers/api.hpp"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"
#include "routers/session.hpp"
#include "services/json_depth.hpp"

// The KPI collection routes come from their own library (vesk_kpi_routes); the build
// defines VESK_HAVE_KPI_ROUTES when it is linked in.
#ifdef VESK_HAVE_KPI_ROUTES
#include "routers/kpi_routes.hpp"
#endif

namespace vesk::routers {

namespace asio = boost::asio;
using http::Json;

namespace {

// The user record carries no e-mail address to name the reporting agent by.
constexpr const char* kUnknownAgent = "desconocido";

}  // namespace

asio::awaitable<http::Response> get_accesos(http::Request& request, services::WebAdminTarget target) {
  auto catalogue = co_await services::fetch_accesos(target, guarded_user(request).token);
  if (!catalogue || !services::counts_as_true(*catalogue))
    throw http::HttpError(502, "No se pudo obtener el catálogo del Web-Admin");
  auto response = http::Response::json(*catalogue);
  response.add_header("Cache-Control", "no-store");
  co_return response;
}

asio::awaitable<http::Response> verify_session_polling(http::Request&) {
  // Reaching here means the guard has just verified the session.
  co_return http::Response::json(Json{{"ok", true}});
}

asio::awaitable<http::Response> reporte_admin(http::Request& request, services::WebAdminTarget target) {
  const auto& user = guarded_user(request);
  // A body that is not JSON escapes as the internal-error answer, before anything is sent;
  // so does one nested too deeply to be written out again.
  if (services::json_nesting_exceeds(request.body()))
    throw std::invalid_argument("El cuerpo JSON anida demasiados niveles");
  Json report = Json::object();
  report["agente"] = kUnknownAgent;
  report["datos"] = request.json();

  http::ClientOptions options;
  options.timeout = target.long_timeout;
  options.follow_redirects = false;
  http::Params headers;
  headers.emplace_back("Authorization", "Bearer " + user.token);
  http::ClientResult result;
  try {
    http::Client client(co_await asio::this_coro::executor, std::move(options));
    result = co_await client.post_json(target.endpoint("reporte.php"), report, std::move(headers));
  } catch (const std::exception& e) {
    result = http::ClientFailure{http::FailureKind::other, e.what()};
  }
  if (!result.ok()) co_return http::Response::json(Json{{"ok", false}, {"error", result.failure().message}});
  co_return http::Response::json(Json{{"ok", result->status == 200}});
}

std::shared_ptr<http::Router> build_api_router() { return build_api_router(services::WebAdminTarget::from_settings()); }

std::shared_ptr<http::Router> build_api_router(const services::WebAdminTarget& target) {
  auto router = std::make_shared<http::Router>("/api");
  const auto guard = make_auth_user(target);
  http::RouteOptions guarded;
  guarded.guard = guard;
  router->get(
      "/accesos", [target](http::Request& req) { return get_accesos(req, target); }, guarded);
  router->get("/verify_session", verify_session_polling, guarded);
#ifdef VESK_HAVE_KPI_ROUTES
  add_kpi_routes(*router, guard);  // GET /debug-scrape, POST /scrape-kpis
#endif
  router->post(
      "/reporte-admin", [target](http::Request& req) { return reporte_admin(req, target); }, guarded);
  return router;
}

}  // namespace vesk::routers

// The whole application on loopback against a fake web-admin service: session guards,
// the dashboard route and the catalogue, session-check and report endpoints.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "config/settings.hpp"
#include "devstack/fake_web_admin.hpp"
#include "devstack/service_thread.hpp"
#include "routers/api.hpp"
#include "routers/session.hpp"
#include "support/test_http.hpp"

namespace vesk {
namespace {

using devstack::FakeWebAdmin;
using devstack::Reply;
using Endpoint = FakeWebAdmin::Endpoint;
using http::Json;
using http::Verb;
namespace beast = boost::beast;
using ::testing::HasSubstr;
using ::testing::Not;

// A route guarded by admin_user: no route of the application uses that guard.
std::shared_ptr<http::Router> admin_probe_router() {
  // A router of its own, served on a separate port, so the admin_user guard can be tried in
  // isolation; the handler echoes the token and role of the user the guard let through, so a test
  // can see exactly what the guard resolved.
  auto router = std::make_shared<http::Router>();
  http::RouteOptions admins_only;
  admins_only.guard = routers::admin_user;
  router->get(
      "/solo-admin",
      [](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto& user = routers::guarded_user(request);
        co_return http::Response::json(Json{{"token", user.token}, {"rol", user.rol}});
      },
      admins_only);
  return router;
}

// One per process: the settings are read once, so the fake must be up before the app is built.
struct Stack {
  // Declared first, so the fake is built and listening before the constructor body reads its
  // base_url. Members are also destroyed in reverse order, so the fake outlives both server
  // threads.
  FakeWebAdmin wa;
  // Held by unique_ptr so the server is created only in the constructor body, after the
  // environment variables it depends on have been set.
  std::unique_ptr<devstack::ServiceThread> app;
  std::unique_ptr<devstack::ServiceThread> admin_probe;

  // Order matters: the variables must be in the environment before build_app runs, because the
  // settings are read only once. The final argument 1 makes setenv overwrite any value already
  // set.
  Stack() {
    ::setenv("WEB_ADMIN_URL", wa.base_url().c_str(), 1);
    ::setenv("GOOGLE_CLIENT_SECRET", "test-google-secret", 1);
    ::setenv("CSRF_SECRET", "test-csrf-secret", 1);
    app = std::make_unique<devstack::ServiceThread>(app::build_app()->router);
    admin_probe = std::make_unique<devstack::ServiceThread>(admin_probe_router());
  }
};

// A function-local static is built on first use by whichever test comes first and is then shared
// by every test in the process; C++ makes that first construction thread-safe.
Stack& stack() {
  static Stack s;
  return s;
}

// Scripts one fake reply from a status and a raw body. Callers also pass HTML and plain text, so
// the body need not be JSON.
Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class WebAdminApp : public ::testing::Test {
 protected:
  // A reference to the one shared fake. SetUp resets it before each test because the fake lives as
  // long as the process, not as long as one test.
  FakeWebAdmin& wa = stack().wa;

  void SetUp() override { wa.reset(); }

  // Builds the single Cookie header the session guard reads, e.g. token tok-3 gives "<cookie
  // name>=tok-3".
  static http::Params with_session(const std::string& token) {
    return {{"Cookie", config::settings().session_cookie + "=" + token}};
  }
  // Each call opens a fresh loopback connection to the application's port; headers are sent
  // exactly as given.
  static testing::RawResponse call(Verb method, const std::string& target, const http::Params& headers = {},
                                   const std::string& body = {}) {
    return testing::send(stack().app->port(), method, target, headers, body);
  }
  // A signed-in session with the given role.
  std::string session(const std::string& rol = "invitado") {
    // The counter is static and shared by every test, so tokens stay unique across the whole
    // process (tok-1, tok-2, …) even though the fake is only reset between tests, not rebuilt.
    static int n = 0;
    auto token = "tok-" + std::to_string(++n);
    wa.add_session(token, rol);
    return token;
  }
};

// Builds the API router on its own against a target that no request reaches here; only its route
// table is read. Comparing whole vectors fixes both which routes exist and their order, and the
// loop requires a guard on every one.
TEST(ApiRouteTable, ListsTheGroupInOrderEveryRouteGuarded) {
  auto router = routers::build_api_router(services::WebAdminTarget{"http://127.0.0.1:9/api"});
  std::vector<std::string> table;
  for (const auto& route : router->routes()) {
    table.push_back(std::string(beast::http::to_string(route.method)) + " " + route.path);
    EXPECT_TRUE(route.options.guard) << route.path;
  }
  EXPECT_EQ(table, (std::vector<std::string>{"GET /api/accesos", "GET /api/verify_session", "GET /api/debug-scrape",
                                             "POST /api/scrape-kpis", "POST /api/reporte-admin"}));
}

TEST_F(WebAdminApp, GuardedRoutesRefuseRequestsWithoutAValidSession) {
  const std::vector<std::pair<Verb, std::string>> routes = {
      {Verb::get, "/api/accesos"},
      {Verb::get, "/api/verify_session"},
      {Verb::get, "/api/debug-scrape?url=http%3A%2F%2F127.0.0.1%3A9%2F"},
      {Verb::post, "/api/scrape-kpis"},
      {Verb::post, "/api/reporte-admin"}};
  struct Case {
    const char* name;
    http::Params headers;
    // The number of verify calls the fake should record for one request: zero when the request
    // carries no usable token, one when a token has to be checked with the service.
    std::size_t verifications;
  };
  const std::string cookie = config::settings().session_cookie;
  // The first three cases carry no usable token, so the guard must refuse without contacting the
  // service at all. Only the unknown token costs a verification before the refusal.
  const std::vector<Case> cases = {
      {"no cookie", {}, 0},
      {"other cookies only", {{"Cookie", "tema=oscuro"}}, 0},
      {"empty cookie", {{"Cookie", cookie + "="}}, 0},
      {"unknown token", {{"Cookie", cookie + "=tok-desconocido"}}, 1},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " / " + c.name);
      // Cleared for every route and case, so the counts checked below cover exactly one request.
      wa.clear_requests();
      // A body that is not JSON: a refused request never gets as far as reading it.
      auto res = call(method, path, c.headers, method == Verb::post ? "esto no es JSON" : "");
      EXPECT_EQ(res.status, 401u);
      EXPECT_EQ(res.json(), (Json{{"detail", "No autenticado"}}));
      // Exactly the expected number of verify calls, and no more.
      EXPECT_EQ(wa.requests(Endpoint::verify).size(), c.verifications);
      EXPECT_EQ(wa.requests().size(), c.verifications);  // nothing else was called
    }
  }
}

TEST_F(WebAdminApp, VerifySessionAnswersOkUntilTheTokenIsRevoked) {
  auto token = session();
  auto res = call(Verb::get, "/api/verify_session", with_session(token));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.json(), (Json{{"ok", true}}));
  // The cookie's value reaches the service unchanged, once per request.
  auto verifications = wa.requests(Endpoint::verify);
  ASSERT_EQ(verifications.size(), 1u);
  EXPECT_EQ(Json::parse(verifications[0].body), (Json{{"token", token}}));

  // A second request with the same token is verified again, giving two verify calls in total; the
  // outcome is not cached between requests.
  EXPECT_EQ(call(Verb::get, "/api/verify_session", with_session(token)).status, 200u);
  EXPECT_EQ(wa.requests(Endpoint::verify).size(), 2u);

  // Once the token is revoked, the same cookie must be refused. This holds only because every
  // request is re-checked with the service.
  wa.revoke(token);
  res = call(Verb::get, "/api/verify_session", with_session(token));
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.json(), (Json{{"detail", "No autenticado"}}));
}

TEST_F(WebAdminApp, SessionResolutionFollowsTheVerifiedRole) {
  // Each case scripts the verify body behind a 200 status. Only an object with ok true and either
  // a non-empty text rol or no rol at all yields a session; an empty, null or non-text rol, ok
  // false, a list, or HTML all end in 401.
  const std::vector<std::tuple<const char*, std::string, unsigned>> cases = {
      {"role given", R"({"ok":true,"rol":"operador"})", 200},
      {"no role: invitado", R"({"ok":true})", 200},
      {"empty role", R"({"ok":true,"rol":""})", 401},
      {"null role", R"({"ok":true,"rol":null})", 401},
      {"role of another type", R"({"ok":true,"rol":["admin"]})", 401},
      {"ok false", R"({"ok":false,"rol":"admin"})", 401},
      {"a JSON list", R"([{"ok":true,"rol":"admin"}])", 401},
      {"HTML", "<html>ok</html>", 401},
  };
  for (const auto& [name, body, status] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::verify, json_reply(200, body));
    EXPECT_EQ(call(Verb::get, "/api/verify_session", with_session("tok-x")).status, status);
  }
  // A non-200 status refuses even a body that would be accepted with status 200.
  wa.script(Endpoint::verify, json_reply(500, R"({"ok":true,"rol":"admin"})"));
  EXPECT_EQ(call(Verb::get, "/api/verify_session", with_session("tok-x")).status, 401u);
}

// A dropped connection on verify must look exactly like an invalid session, both on the API routes
// and on the dashboard.
TEST_F(WebAdminApp, ServiceDownMeansSignedOut) {
  auto token = session("admin");
  Reply drop;
  drop.drop = true;
  wa.script(Endpoint::verify, drop);
  for (auto [method, path] : std::vector<std::pair<Verb, std::string>>{
           {Verb::get, "/api/accesos"}, {Verb::get, "/api/verify_session"}, {Verb::post, "/api/reporte-admin"}}) {
    SCOPED_TRACE(path);
    // "[1]" is valid JSON, so the 401 on the report route comes from the guard and not from
    // parsing the body.
    auto res = call(method, path, with_session(token), "[1]");
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.json(), (Json{{"detail", "No autenticado"}}));
  }
  // The dashboard reacts to the same failure with a redirect to sign-out instead of a 401.
  auto page = call(Verb::get, "/", with_session(token));
  EXPECT_EQ(page.status, 302u);
  EXPECT_EQ(page.header("Location"), "/auth/logout");
  // Neither downstream endpoint is called once verification has failed.
  EXPECT_TRUE(wa.requests(Endpoint::accesos).empty());
  EXPECT_TRUE(wa.requests(Endpoint::reporte).empty());
}

TEST_F(WebAdminApp, AccesosPassesANonEmptyCatalogueThrough) {
  auto token = session();
  // The entries have different keys (the second has no tipo), which shows the catalogue is passed
  // through as it is, not reshaped into a fixed form.
  const Json catalogue = Json::parse(R"([{"nombre":"Servidor 1","url":"http://127.0.0.1:9/monitor","tipo":"html"},
                                         {"nombre":"API","url":"http://127.0.0.1:9/api/kpis"}])");
  wa.set_accesos(catalogue);
  auto res = call(Verb::get, "/api/accesos", with_session(token));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.json(), catalogue);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_THAT(res.header("Content-Type").value_or(""), HasSubstr("application/json"));
  auto fetched = wa.requests(Endpoint::accesos);
  ASSERT_EQ(fetched.size(), 1u);
  // The catalogue is fetched with the visitor's session token sent as the bearer credential.
  EXPECT_EQ(devstack::bearer_token(fetched[0]), token);
}

TEST_F(WebAdminApp, AccesosRefusesAnEmptyOrMissingCatalogue) {
  auto token = session();
  // Empty or false-like JSON values, a body that is not JSON, and any non-200 status (even with a
  // non-empty list) all end in the same 502 with the same detail.
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"empty list", json_reply(200, "[]")},
      {"empty object", json_reply(200, "{}")},
      {"null", json_reply(200, "null")},
      {"false", json_reply(200, "false")},
      {"zero", json_reply(200, "0")},
      {"empty text", json_reply(200, R"("")")},
      {"not JSON", json_reply(200, "<html/>")},
      {"status 500", json_reply(500, R"([{"a":1}])")},
      {"status 401", json_reply(401, R"([{"a":1}])")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::accesos, reply);
    auto res = call(Verb::get, "/api/accesos", with_session(token));
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.json(), (Json{{"detail", "No se pudo obtener el catálogo del Web-Admin"}}));
  }
}

TEST_F(WebAdminApp, ReportIsForwardedWithTheBearerToken) {
  auto token = session();
  // The body "[1, 2]" is expected to reach the service compacted to [1,2], wrapped in an object
  // whose agente is "desconocido".
  auto res = call(Verb::post, "/api/reporte-admin", with_session(token), "[1, 2]");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.json(), (Json{{"ok", true}}));

  auto sent = wa.requests(Endpoint::reporte);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"agente":"desconocido","datos":[1,2]})");
  EXPECT_EQ(devstack::bearer_token(sent[0]), token);
  EXPECT_THAT(devstack::header_of(sent[0], "Content-Type").value_or(""), HasSubstr("application/json"));
  // Its own client: not the web-admin client's browser-like headers.
  EXPECT_THAT(devstack::header_of(sent[0], "User-Agent").value_or(""), Not(HasSubstr("VESK/Monitor")));
  EXPECT_NE(devstack::header_of(sent[0], "Accept"), "application/json, text/plain, */*");
}

TEST_F(WebAdminApp, ReportForwardsAnyJsonValueUnchanged) {
  auto token = session();
  // Objects, text, numbers, null and an empty list are all accepted. The expected body re-dumps
  // the parsed input with the same Json type, so its spacing and key order follow that type's
  // serialisation, not the raw text.
  for (const std::string body :
       {R"({"cpu":91.5,"servidores":[{"n":"a","nivel":"danger"}],"z":1,"a":2})", R"("texto")", "42", "null", "[]"}) {
    SCOPED_TRACE(body);
    wa.clear_requests();
    EXPECT_EQ(call(Verb::post, "/api/reporte-admin", with_session(token), body).status, 200u);
    auto sent = wa.requests(Endpoint::reporte);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"agente":"desconocido","datos":)" + Json::parse(body).dump() + "}");
  }
}

TEST_F(WebAdminApp, ReportAnswerFollowsTheServiceStatus) {
  auto token = session();
  // A 302 that points back at the report endpoint. If the client followed it, the fake would
  // record an extra request and the count after the loop would be one too high.
  Reply redirect = json_reply(302, "");
  redirect.headers = {{"Location", wa.url(Endpoint::reporte)}};
  // Only status 200 counts as ok, whatever the body says: a 200 that is not JSON is ok, while a
  // 201 with ok true is not.
  const std::vector<std::tuple<const char*, Reply, Json>> cases = {
      {"200", json_reply(200, "no es JSON"), Json{{"ok", true}}},
      {"201", json_reply(201, R"({"ok":true})"), Json{{"ok", false}}},
      {"302", redirect, Json{{"ok", false}}},
      {"500", json_reply(500, R"({"ok":true})"), Json{{"ok", false}}},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::reporte, reply);
    auto res = call(Verb::post, "/api/reporte-admin", with_session(token), R"({"cpu":1})");
    // The application itself answers 200 in every case; the service's outcome appears only in the
    // ok field.
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.json(), expected);
  }
  EXPECT_EQ(wa.requests(Endpoint::reporte).size(), cases.size());  // no redirect followed
}

TEST_F(WebAdminApp, ReportTransportFailureIsReportedInsideA200) {
  auto token = session();
  Reply drop;
  drop.drop = true;
  wa.script(Endpoint::reporte, drop);
  auto res = call(Verb::post, "/api/reporte-admin", with_session(token), "[1]");
  EXPECT_EQ(res.status, 200u);
  auto body = res.json();
  // On a transport failure the body holds exactly two keys: ok false and a non-empty error text.
  EXPECT_EQ(body["ok"], false);
  ASSERT_TRUE(body["error"].is_string());
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_EQ(body.size(), 2u);
}

TEST_F(WebAdminApp, ReportWithABodyThatIsNotJsonIsAnInternalErrorAndSendsNothing) {
  auto token = session();
  // Empty, form-encoded, truncated JSON, and JSON followed by extra text are all rejected before
  // anything is sent downstream.
  for (const std::string body : {"", "cpu=91", "{\"cpu\": ", "[1, 2] x"}) {
    SCOPED_TRACE(body);
    auto res = call(Verb::post, "/api/reporte-admin", with_session(token), body);
    EXPECT_EQ(res.status, 500u);
  }
  EXPECT_TRUE(wa.requests(Endpoint::reporte).empty());
}

TEST_F(WebAdminApp, DeeplyNestedJsonNeitherCrashesTheServerNorGetsForwarded) {
  auto token = session();
  // 200000 opening and 200000 closing brackets, valid JSON nested 200000 deep. It must be refused
  // as an incoming request body (500) and as the service's catalogue reply (502), and neither case
  // may take the server down.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto res = call(Verb::post, "/api/reporte-admin", with_session(token), deep);
  EXPECT_EQ(res.status, 500u);
  EXPECT_TRUE(wa.requests(Endpoint::reporte).empty());

  wa.script(Endpoint::accesos, json_reply(200, deep));
  res = call(Verb::get, "/api/accesos", with_session(token));
  EXPECT_EQ(res.status, 502u);
  // Still serving.
  EXPECT_EQ(call(Verb::get, "/api/verify_session", with_session(token)).status, 200u);
}

TEST_F(WebAdminApp, DashboardSendsVisitorsWithoutASessionToSignOut) {
  // Three visitors: no cookie, a cookie with an empty token, and a token the fake never issued.
  for (const http::Params& headers : {http::Params{}, with_session(""), with_session("tok-revocado")}) {
    auto res = call(Verb::get, "/", headers);
    EXPECT_EQ(res.status, 302u);
    EXPECT_EQ(res.header("Location"), "/auth/logout");
    EXPECT_TRUE(res.body.empty());
  }
  // Only the one with a token was checked with the service.
  EXPECT_EQ(wa.requests(Endpoint::verify).size(), 1u);
}

TEST_F(WebAdminApp, DashboardRendersTheUserRecord) {
  // Only the exact lowercase "admin" role is an admin. A different case, or a longer word that
  // starts with it, is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"admin", true}, {"Admin", false}, {"invitado", false}, {"administrador", false}};
  for (const auto& [rol, is_admin] : cases) {
    SCOPED_TRACE(rol);
    auto token = session(rol);
    auto res = call(Verb::get, "/", with_session(token));
    ASSERT_EQ(res.status, 200u);
    EXPECT_THAT(res.header("Content-Type").value_or(""), HasSubstr("text/html"));
    // The role must be followed directly by "<", so that "admin" cannot match inside
    // "administrador".
    EXPECT_THAT(res.body, HasSubstr("Rol: " + rol + "<"));
    // The expected flag must be present and the opposite flag absent, so a page that carried both
    // would fail.
    EXPECT_THAT(res.body, HasSubstr(is_admin ? R"(data-is-admin="true")" : R"(data-is-admin="false")"));
    EXPECT_THAT(res.body, Not(HasSubstr(is_admin ? R"(data-is-admin="false")" : R"(data-is-admin="true")")));
    EXPECT_THAT(res.body, HasSubstr(R"(data-initial="?")"));
    // The session cookie is HttpOnly; the page does not hand its value to scripts either.
    EXPECT_THAT(res.body, Not(HasSubstr(token)));
  }
}

TEST_F(WebAdminApp, DashboardEscapesTheRole) {
  // The role comes from the service and is written into the page, so it has to be HTML-escaped.
  auto token = session("<script>alert(1)</script>");
  auto res = call(Verb::get, "/", with_session(token));
  ASSERT_EQ(res.status, 200u);
  EXPECT_THAT(res.body, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(res.body, HasSubstr("&lt;script&gt;"));
}

// Unknown paths and wrong methods are answered by routing itself, before any guard runs, even when
// a valid cookie is sent; that is why no verify call is recorded.
TEST_F(WebAdminApp, FrameworkAnswersComeBeforeAnyGuard) {
  auto token = session();
  EXPECT_EQ(call(Verb::get, "/api/no-existe").status, 404u);
  // A trailing slash makes a different path; it is not matched loosely to the route without it.
  EXPECT_EQ(call(Verb::get, "/api/accesos/").status, 404u);
  EXPECT_EQ(call(Verb::post, "/").status, 405u);
  EXPECT_EQ(call(Verb::get, "/api/reporte-admin", with_session(token)).status, 405u);
  EXPECT_EQ(call(Verb::post, "/api/accesos", with_session(token)).status, 405u);
  EXPECT_TRUE(wa.requests(Endpoint::verify).empty());
}

TEST_F(WebAdminApp, AdminGuardAdmitsOnlyTheExactAdminRole) {
  // A different case or a leading space is not admin. Those are refused with 403 and the guard's
  // own detail, while a request with no session at all still gets the session guard's 401.
  const auto port = stack().admin_probe->port();
  const std::vector<std::tuple<std::string, unsigned, Json>> cases = {
      {"admin", 200, Json{}},
      {"Admin", 403, Json{{"detail", "Acceso restringido a administradores"}}},
      {"invitado", 403, Json{{"detail", "Acceso restringido a administradores"}}},
      {" admin", 403, Json{{"detail", "Acceso restringido a administradores"}}},
  };
  for (const auto& [rol, status, detail] : cases) {
    SCOPED_TRACE(rol);
    auto token = session(rol);
    auto res = testing::get(port, "/solo-admin", with_session(token));
    EXPECT_EQ(res.status, status);
    if (status == 200) {
      // On success the handler sees the session token and the role exactly as they were verified.
      EXPECT_EQ(res.json(), (Json{{"token", token}, {"rol", "admin"}}));
    } else {
      EXPECT_EQ(res.json(), detail);
    }
  }
  // With no cookie, the session check fails before the role is looked at, so the answer is 401
  // rather than 403.
  auto res = testing::get(port, "/solo-admin");
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.json(), (Json{{"detail", "No autenticado"}}));
}

}  // namespace
}  // namespace vesk

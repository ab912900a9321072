// Access requests: the pending-user cookie, the page's context, anti-forgery and forwarding.
#include <gtest/gtest.h>

#include "auth_stack.hpp"
#include "routers/pending_token.hpp"

namespace vesk::testing::auth {
namespace {

using devstack::RecordedRequest;
using devstack::Reply;
using Endpoint = devstack::FakeWebAdmin::Endpoint;

// The exact Set-Cookie that ends the pending cookie: an empty value with Max-Age=0.
// CookieJar::apply erases the cookie when it sees this header.
constexpr const char* kDeletePending = "vesk_auth_pending=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax";
// The error_msg the page shows when the posted csrf does not match the token's.
constexpr const char* kSecurityError = "Error de seguridad. Recarga la página.";
// The error_msg shown when the web-admin did not take the request.
constexpr const char* kNotSent = "No se pudo enviar la solicitud. Intenta de nuevo más tarde.";

// A payload with csrf "c-1"; a post must send exactly that value to be accepted.
http::Json ana() { return {{"email", "ana+ops@example.com"}, {"nombre", "Ana Pérez"}, {"csrf", "c-1"}}; }

class AccessRequest : public ::testing::Test {
 protected:
  // Stack is one object for the whole process, so each test resets it to keep earlier tests'
  // requests, scripts and clock out.
  void SetUp() override { stack().reset(); }
  static Stack& stack() { return Stack::get(); }

  static http::Params cookie(const std::string& token) { return {{"Cookie", "vesk_auth_pending=" + token}}; }

  // The default port serves the probe templates, whose key=[value] lines probe() reads back.
  static RawResponse page(const http::Params& headers, std::uint16_t port = Stack::get().port()) {
    return get(port, "/solicitar-acceso", headers);
  }

  // Headers are taken by value so the form Content-Type can be appended without touching the
  // caller's list.
  static RawResponse post(http::Params headers, const std::string& body, std::uint16_t port = Stack::get().port()) {
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return send(port, http::Verb::post, "/solicitar-acceso", headers, body);
  }

  // Only the creation (POST solicitudes.php) answers `reply`; the pending check keeps its contract.
  void script_creation(Reply reply) {
    // wa is captured by reference; the Stack singleton lives for the whole process, so the
    // reference outlives the script. GET calls still get the contract reply, which keeps the
    // pending check working.
    auto& wa = stack().web_admin;
    wa.script(Endpoint::solicitudes, [&wa, reply](const RecordedRequest& r) {
      return r.method == "POST" ? reply : wa.contract_reply(Endpoint::solicitudes, r);
    });
  }

  // Keeps only the POSTs to solicitudes, which create requests, and leaves out the GET pending
  // checks.
  static std::vector<RecordedRequest> creations() {
    std::vector<RecordedRequest> out;
    for (auto& r : Stack::get().web_admin.requests(Endpoint::solicitudes))
      if (r.method == "POST") out.push_back(r);
    return out;
  }
};

// Runs once without and once with a pending request for the address. Each page view makes exactly
// one GET check with the email as its only query parameter, and it sets no cookie.
TEST_F(AccessRequest, PageShowsWhoIsAskingAndWhetherARequestIsPending) {
  for (bool pending : {false, true}) {
    stack().reset();
    if (pending) stack().web_admin.add_pending("ana+ops@example.com");
    auto answer = page(cookie(pending_token(ana())));
    ASSERT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.headers_named("Set-Cookie").empty());
    auto v = probe(answer.body);
    EXPECT_EQ(v["email"], "ana+ops@example.com");
    EXPECT_EQ(v["nombre"], "Ana Pérez");
    EXPECT_EQ(v["ya_existe"], pending ? "true" : "false");
    EXPECT_EQ(v["enviada"], "false");
    EXPECT_EQ(v["has_error_msg"], "no");
    EXPECT_EQ(v["csrf"], "c-1");
    EXPECT_EQ(v["request_path"], "/solicitar-acceso");
    auto checks = stack().web_admin.requests(Endpoint::solicitudes);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].method, "GET");
    EXPECT_EQ(checks[0].query, (http::Params{{"email", "ana+ops@example.com"}}));
  }
}

// Every case must send both GET and POST to /login, set no cookie, and never reach solicitudes.
// The cases cover a missing or malformed cookie, a token signed with another secret or salt, a
// token 1801 s old, and payloads that are empty, a list, or lack nombre.
TEST_F(AccessRequest, WithoutAValidPendingCookieBothRoutesSendToLogin) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
  } cases[] = {
      {"no cookie", std::nullopt},
      {"empty cookie", ""},
      {"not a token", "hello"},
      {"another secret", routers::PendingSigner("another secret").sign(ana(), kEpoch)},
      {"another salt", routers::PendingSigner(kSecret, "other-salt-1").sign(ana(), kEpoch)},
      {"signed 1801 s ago", pending_token(ana(), 1801)},
      {"empty payload", pending_token(http::Json::object())},
      {"payload a list", pending_token(http::Json::array({"ana@example.com", "Ana"}))},
      {"payload without nombre", pending_token(http::Json{{"email", "ana@example.com"}})},
  };
  // A fresh reset per case means the solicitudes check below sees only this case's calls.
  for (const auto& c : cases) {
    stack().reset();
    http::Params headers = c.token ? cookie(*c.token) : http::Params{};
    for (const auto& answer : {page(headers), post(headers, "csrf=c-1&mensaje=hola")}) {
      EXPECT_EQ(answer.status, 302u) << c.name;
      EXPECT_EQ(answer.header("Location"), "/login") << c.name;
      EXPECT_TRUE(answer.headers_named("Set-Cookie").empty()) << c.name;
    }
    EXPECT_TRUE(stack().web_admin.requests(Endpoint::solicitudes).empty()) << c.name;
  }
}

// The token is signed 1800 s before kEpoch and is still accepted while the clock is at kEpoch. One
// second later it is 1801 s old and the page redirects to /login, so the limit is inclusive at
// 1800.
TEST_F(AccessRequest, ATokenIsHonouredUpToThirtyMinutes) {
  auto token = pending_token(ana(), 1800);
  EXPECT_EQ(page(cookie(token)).status, 200u);
  stack().set_now(kEpoch + 1);
  EXPECT_EQ(page(cookie(token)).header("Location"), "/login");
}

// A valid session cookie wins over a valid pending cookie: both routes send the visitor home and
// solicitudes is never called.
TEST_F(AccessRequest, SignedInVisitorsGoHome) {
  stack().web_admin.add_session("live-session", "invitado");
  http::Params headers = {{"Cookie", "vesk_auth=live-session; vesk_auth_pending=" + pending_token(ana())}};
  for (const auto& answer : {page(headers), post(headers, "csrf=c-1")}) {
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.header("Location"), "/");
    EXPECT_TRUE(answer.headers_named("Set-Cookie").empty());
  }
  EXPECT_TRUE(stack().web_admin.requests(Endpoint::solicitudes).empty());
}

// The posted mensaje is form-decoded before it is forwarded: '+' becomes a space, %26 becomes '&',
// and %C3%A1 becomes 'á'. After success the page shows an empty csrf and the pending cookie is
// deleted. Because jar.apply erases the cookie, the later GET and POST both go to /login.
TEST_F(AccessRequest, MatchingPostForwardsTheRequestOnceAndEndsThePendingCookie) {
  CookieJar jar;
  jar.set("vesk_auth_pending", pending_token(ana()));
  auto answer = post(jar.headers(), "csrf=c-1&mensaje=Necesito+acceso+%26+m%C3%A1s");
  jar.apply(answer);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kDeletePending});
  auto v = probe(answer.body);
  EXPECT_EQ(v["enviada"], "true");
  EXPECT_EQ(v["ya_existe"], "false");
  EXPECT_EQ(v["has_error_msg"], "no");
  EXPECT_EQ(v["csrf"], "");
  EXPECT_EQ(v["email"], "ana+ops@example.com");
  auto sent = stack().web_admin.solicitudes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].email, "ana+ops@example.com");
  EXPECT_EQ(sent[0].nombre, "Ana Pérez");
  EXPECT_EQ(sent[0].mensaje, "Necesito acceso & más");

  // Reloading after the request was taken finds no pending cookie.
  EXPECT_EQ(page(jar.headers()).header("Location"), "/login");
  EXPECT_EQ(post(jar.headers(), "csrf=c-1").header("Location"), "/login");
}

// A body without mensaje is still forwarded, as a JSON object with exactly three keys where
// mensaje is the empty string.
TEST_F(AccessRequest, AMissingMessageIsForwardedAsEmptyText) {
  auto answer = post(cookie(pending_token(ana())), "csrf=c-1");
  EXPECT_EQ(probe(answer.body)["enviada"], "true");
  auto sent = stack().web_admin.solicitudes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mensaje, "");
  EXPECT_EQ(http::Json::parse(creations().at(0).body),
            (http::Json{{"email", "ana+ops@example.com"}, {"nombre", "Ana Pérez"}, {"mensaje", ""}}));
}

// When a request is already pending, the POST creates nothing more but reports it as sent, with
// ya_existe false, and still ends the pending cookie.
TEST_F(AccessRequest, AnAlreadyPendingRequestIsNotCreatedAgain) {
  stack().web_admin.add_pending("ana+ops@example.com");
  auto answer = post(cookie(pending_token(ana())), "csrf=c-1&mensaje=otra+vez");
  auto v = probe(answer.body);
  EXPECT_EQ(v["enviada"], "true");
  EXPECT_EQ(v["ya_existe"], "false");
  EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kDeletePending});
  EXPECT_TRUE(creations().empty());
}

// A post is accepted only when the token carries a non-empty csrf and the posted value matches it
// exactly and case-sensitively. An empty payload csrf posted back as empty is refused too. A
// refused post changes nothing, and not even the pending check is made.
TEST_F(AccessRequest, AnyAntiForgeryMismatchShowsTheSecurityErrorAndChangesNothing) {
  const http::Json no_csrf = {{"email", "luis@example.com"}, {"nombre", "Luis"}};
  const http::Json empty_csrf = {{"email", "luis@example.com"}, {"nombre", "Luis"}, {"csrf", ""}};
  struct Case {
    const char* name;
    http::Json payload;
    std::string body;
    std::string shown_csrf;
  } cases[] = {
      {"other value", ana(), "csrf=c-2&mensaje=hola", "c-1"},
      {"differs in case", ana(), "csrf=C-1", "c-1"},
      {"empty value", ana(), "csrf=&mensaje=hola", "c-1"},
      {"no csrf field", ana(), "mensaje=hola", "c-1"},
      {"no fields at all", ana(), "", "c-1"},
      {"payload without csrf, empty posted", no_csrf, "csrf=", ""},
      {"payload without csrf, no field", no_csrf, "", ""},
      {"payload without csrf, the stand-in posted", no_csrf, "csrf=x", ""},
      {"payload with empty csrf, empty posted", empty_csrf, "csrf=", ""},
  };
  // shown_csrf is whatever the token carried, and is empty when the payload has no csrf key.
  for (const auto& c : cases) {
    stack().reset();
    auto answer = post(cookie(pending_token(c.payload)), c.body);
    ASSERT_EQ(answer.status, 200u) << c.name;
    auto v = probe(answer.body);
    EXPECT_EQ(v["error_msg"], kSecurityError) << c.name;
    EXPECT_EQ(v["enviada"], "false") << c.name;
    EXPECT_EQ(v["ya_existe"], "false") << c.name;
    EXPECT_EQ(v["csrf"], c.shown_csrf) << c.name;
    // The person from the token stays on the page after the error.
    EXPECT_EQ(v["email"], c.payload["email"].get<std::string>()) << c.name;
    EXPECT_TRUE(answer.headers_named("Set-Cookie").empty()) << c.name;
    EXPECT_TRUE(stack().web_admin.requests().empty()) << c.name;
  }
}

// A token without csrf renders the page with an empty csrf rather than failing.
TEST_F(AccessRequest, APayloadWithoutCsrfGivesThePageAnEmptyOne) {
  auto answer = page(cookie(pending_token({{"email", "luis@example.com"}, {"nombre", "Luis"}})));
  EXPECT_EQ(probe(answer.body)["csrf"], "");
}

// A 5xx reply, a dropped connection, or a reply slower than the 1.5 s time-out means the request
// was not taken. The page then shows kNotSent, keeps csrf "c-1" for a retry, and leaves the
// cookie. Any other reply counts as taken, including 404, 400 and a non-JSON 200. Each case makes
// exactly one POST, so nothing is retried on its own.
TEST_F(AccessRequest, ARequestTheServiceDidNotTakeIsReportedAndCanBeRetried) {
  Reply stall = reply(200, R"({"ok": true})");
  stall.delay = std::chrono::milliseconds(6000);  // beyond the stack's 1.5 s time-out
  struct Case {
    const char* name;
    Reply reply;
    bool taken;
  } cases[] = {
      {"500", reply(500, "{}"), false},
      {"503", reply(503, "<html>down</html>", "text/html"), false},
      {"hangs up", hang_up(), false},
      {"too slow", stall, false},
      {"404", reply(404, "{}"), true},
      {"400", reply(400, R"({"ok": false})"), true},
      {"200 with anything", reply(200, "not json", "text/plain"), true},
  };
  for (const auto& c : cases) {
    stack().reset();
    script_creation(c.reply);
    auto answer = post(cookie(pending_token(ana())), "csrf=c-1&mensaje=hola");
    ASSERT_EQ(answer.status, 200u) << c.name;
    auto v = probe(answer.body);
    EXPECT_EQ(creations().size(), 1u) << c.name;
    if (c.taken) {
      EXPECT_EQ(v["enviada"], "true") << c.name;
      EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kDeletePending}) << c.name;
    } else {
      EXPECT_EQ(v["enviada"], "false") << c.name;
      EXPECT_EQ(v["ya_existe"], "false") << c.name;
      EXPECT_EQ(v["error_msg"], kNotSent) << c.name;
      EXPECT_EQ(v["csrf"], "c-1") << c.name;
      EXPECT_TRUE(answer.headers_named("Set-Cookie").empty()) << c.name;
    }
  }
}

// "%zz" is not a valid percent escape, so the body fails to decode and the route answers 400
// before any web-admin call.
TEST_F(AccessRequest, AFormBodyThatCannotBeDecodedIsRefused) {
  auto answer = post(cookie(pending_token(ana())), "csrf=%zz");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_TRUE(stack().web_admin.requests().empty());
}

// With the product templates, nombre is HTML-escaped, and the csrf attribute turns '"' into
// &quot;. Posting "a%22b" decodes to a"b, which matches the token and is taken; the success page
// then carries no form.
TEST_F(AccessRequest, ProductPageEscapesThePersonAndCarriesTheCsrf) {
  const http::Json payload = {{"email", "eve@example.com"}, {"nombre", "<b>Eve</b>"}, {"csrf", "a\"b"}};
  auto shown = page(cookie(pending_token(payload)), stack().product_port());
  ASSERT_EQ(shown.status, 200u);
  EXPECT_NE(shown.body.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(shown.body.find("<b>Eve</b>"), std::string::npos);
  EXPECT_NE(shown.body.find("name=\"csrf\" value=\"a&quot;b\""), std::string::npos);
  EXPECT_NE(shown.body.find("action=\"/solicitar-acceso\""), std::string::npos);

  auto refused = post(cookie(pending_token(payload)), "csrf=nope", stack().product_port());
  EXPECT_NE(refused.body.find(kSecurityError), std::string::npos);

  auto taken = post(cookie(pending_token(payload)), "csrf=a%22b", stack().product_port());
  EXPECT_NE(taken.body.find("Tu solicitud fue enviada"), std::string::npos);
  EXPECT_EQ(taken.body.find("<form"), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing::auth

// Sign-in through the Google stand-in and the web-admin stand-in, and sign-out, over real HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "auth_stack.hpp"
#include "routers/auth_state.hpp"

namespace vesk::testing::auth {
namespace {

using devstack::Reply;
using Endpoint = devstack::FakeWebAdmin::Endpoint;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The separator line that the callback logs first and last.
constexpr const char* kRule = "============================================================";
// The Set-Cookie that deletes the state cookie, sent by every callback outcome that ends with a
// redirect.
constexpr const char* kClearState = "vesk_oauth_state=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax";

class SignIn : public ::testing::Test {
 protected:
  // Each test starts from a reset stack with one registered admin, so a full sign-in succeeds
  // unless a test changes something.
  void SetUp() override {
    stack().reset();
    stack().web_admin.add_user("ana@example.com", "admin", "Ana");
  }
  static Stack& stack() { return Stack::get(); }
  static std::uint16_t port() { return stack().port(); }

  // The login page as a browser sees it; its state cookie lands in the jar.
  RawResponse login(CookieJar& jar, const std::string& target = "/login") {
    // The jar's cookies are sent so that a session already in the jar counts, and the new state
    // cookie from the answer is stored.
    auto page = get(port(), target, jar.headers());
    jar.apply(page);
    return page;
  }

  // Login page, then the Google stand-in's authorization endpoint; answers the callback
  // target that Google sends the browser back to.
  std::string to_google_and_back(CookieJar& jar) {
    // target_of strips the host from google_url so the request goes to the fake Google's own port.
    // Its 302 Location is the callback URL, cut down to the path and query the router serves.
    auto page = login(jar);
    EXPECT_EQ(page.status, 200u);
    auto google_url = probe(page.body)["google_url"];
    auto back = get(stack().google.port(), target_of(google_url));
    EXPECT_EQ(back.status, 302u) << back.body;
    return target_of(back.header("Location").value_or(""));
  }

  // The answer is applied to the jar so later calls see the deleted state cookie and the new
  // session.
  RawResponse callback(CookieJar& jar, const std::string& target) {
    auto answer = get(port(), target, jar.headers());
    jar.apply(answer);
    return answer;
  }

  // Only used to print the whole log when a size check fails.
  static std::vector<std::string> texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
};

// ---- login page -------------------------------------------------------------------------

TEST_F(SignIn, LoginPageSendsToGoogleWithTheSevenParametersAndSetsTheStateCookie) {
  // The single Set-Cookie holds a 32-hex nonce, a '.', and a 64-hex MAC, and lasts 600 s. The MAC
  // must equal state_mac(kSecret, nonce). The Google URL has its seven parameters in a fixed
  // order, with redirect_uri percent-encoded and the scopes joined by '+'.
  CookieJar jar;
  auto page = login(jar);
  ASSERT_EQ(page.status, 200u);
  auto values = probe(page.body);
  EXPECT_EQ(values["has_error_msg"], "no");
  EXPECT_EQ(values["request_path"], "/login");

  auto cookies = page.headers_named("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookies[0], m,
                               std::regex("vesk_oauth_state=([0-9a-f]{32})\\.([0-9a-f]{64}); Max-Age=600; Path=/; "
                                          "HttpOnly; SameSite=Lax")))
      << cookies[0];
  const std::string state = m[1];
  EXPECT_EQ(m[2], routers::state_mac(kSecret, state));

  EXPECT_EQ(values["google_url"], stack().google.auth_url() +
                                      "?client_id=client-123.apps.example"
                                      "&redirect_uri=http%3A%2F%2Flocalhost%3A2625%2Fauth%2Fcallback"
                                      "&response_type=code&scope=openid+email+profile&access_type=online"
                                      "&state=" +
                                      state + "&prompt=select_account");
}

// Only the first 32 characters are compared, which is the nonce part of the cookie.
TEST_F(SignIn, EachVisitGetsANewState) {
  CookieJar jar;
  login(jar);
  auto first = jar.get("vesk_oauth_state");
  login(jar);
  auto second = jar.get("vesk_oauth_state");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->substr(0, 32), second->substr(0, 32));
}

// Only the three known codes show a message. An unknown code, an empty one or no query leaves
// error_msg empty and has_error_msg "no".
TEST_F(SignIn, LoginPageShowsTheMessageOfAKnownErrorCodeOnly) {
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"?error=inactive", "Tu cuenta está desactivada. Contacta al administrador."},
      {"?error=no_access", "Tu cuenta de Google no tiene acceso a este sistema. Contacta al administrador."},
      {"?error=cloud_offline",
       "Error Crítico 503: Nube Administrativa Inalcanzable. Revisa tu conexión de red o contacta a soporte técnico."},
      {"?error=not_a_code", ""},
      {"?error=", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    auto values = probe(login(jar, "/login" + c.query).body);
    EXPECT_EQ(values["error_msg"], c.message) << c.query;
    EXPECT_EQ(values["has_error_msg"], c.message.empty() ? "no" : "yes") << c.query;
  }
}

// A session that verifies sends the visitor home, and no state cookie is minted.
TEST_F(SignIn, SignedInVisitorGoesHomeWithoutAStateCookie) {
  stack().web_admin.add_session("live-session", "invitado");
  auto answer = get(port(), "/login", {{"Cookie", "vesk_auth=live-session"}});
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(answer.header("Location"), "/");
  EXPECT_TRUE(answer.headers_named("Set-Cookie").empty());
}

// A verify endpoint answering 500 is taken as signed out, so the login page renders and sets one
// state cookie.
TEST_F(SignIn, AFailedSessionCheckCountsAsSignedOut) {
  stack().web_admin.add_session("live-session", "admin");
  stack().web_admin.script(Endpoint::verify, reply(500, "{}"));
  auto answer = get(port(), "/login", {{"Cookie", "vesk_auth=live-session"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers_named("Set-Cookie").size(), 1u);
}

// ---- callback: the whole way ------------------------------------------------------------

TEST_F(SignIn, CompleteSignInSetsTheSessionAndLogsEveryStep) {
  // A token that is easy to spot lets the last check prove the session token never reaches the
  // log.
  stack().web_admin.set_next_token("tok-DISTINCTIVE-4711");
  CookieJar jar;
  auto back = to_google_and_back(jar);
  // The cookie is nonce '.' MAC; the state Google echoes back is its first 32 characters.
  const std::string cookie = *jar.get("vesk_oauth_state");
  const std::string state = cookie.substr(0, 32);
  // Clears the Google requests made while authorizing, so only the callback's token and userinfo
  // calls are counted.
  stack().google.clear_requests();

  auto answer = callback(jar, back);
  ASSERT_EQ(answer.status, 302u) << answer.body;
  EXPECT_EQ(answer.header("Location"), "/");
  // Two Set-Cookie headers come in order: first the state cookie is cleared, then the session is
  // set with Max-Age equal to kLifetime.
  EXPECT_EQ(answer.headers_named("Set-Cookie"),
            (std::vector<std::string>{kClearState,
                                      "vesk_auth=tok-DISTINCTIVE-4711; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax"}));
  EXPECT_FALSE(jar.get("vesk_oauth_state"));

  // What Google received: the form in order, then the bearer; none of the web-admin's headers.
  auto token_calls = stack().google.token_requests();
  ASSERT_EQ(token_calls.size(), 1u);
  // The code is the text after "code=" up to the next '&', form-decoded through parse_form so that
  // it compares with the raw form value.
  auto code = back.substr(back.find("code=") + 5);
  code = http::parse_form("code=" + code.substr(0, code.find('&')))[0].second;
  // The token form must list code, client_id, client_secret, redirect_uri and grant_type in
  // exactly this order.
  EXPECT_EQ(token_calls[0].body, http::encode_form({{"code", code},
                                                    {"client_id", kClientId},
                                                    {"client_secret", kClientSecret},
                                                    {"redirect_uri", kRedirectUri},
                                                    {"grant_type", "authorization_code"}}));
  auto userinfo_calls = stack().google.userinfo_requests();
  ASSERT_EQ(userinfo_calls.size(), 1u);
  // rfind at position 0 is a prefix test: the bearer sent to userinfo is the access token that the
  // fake Google issued.
  EXPECT_EQ(devstack::bearer_token(userinfo_calls[0]).value_or("").rfind("ya29.fake-", 0), 0u);
  // Neither Google request may carry a User-Agent containing "VESK/Monitor".
  for (const auto& call : {token_calls[0], userinfo_calls[0]})
    EXPECT_EQ(devstack::header_of(call, "User-Agent").value_or("").find("VESK/Monitor"), std::string::npos);

  auto auth_calls = stack().web_admin.requests(Endpoint::auth);
  ASSERT_EQ(auth_calls.size(), 1u);
  EXPECT_EQ(http::Json::parse(auth_calls[0].body),
            (http::Json{{"email", "ana@example.com"}, {"nombre", "Ana Ejemplo"}}));

  auto log = stack().auth_log();
  // A full sign-in logs exactly 23 lines. The cookie_state line shows only the first 20 characters
  // of the cookie.
  ASSERT_EQ(log.size(), 23u) << ::testing::PrintToString(texts(log));
  const std::vector<LogLine> expected_head = {
      {info, kRule},
      {info, "[CALLBACK] Inicio del proceso OAuth2 callback"},
      {info, "[CALLBACK] code presente: True"},
      {info, "[CALLBACK] state recibido: " + state},
      {info, "[CALLBACK] error de Google: (ausente)"},
      {info, "[CALLBACK] cookie_state: " + cookie.substr(0, 20)},
      {info, "[PASO 1] Validación CSRF: OK"},
      {info, "[PASO 2] Verificando error de Google -> error=(ausente), code=si"},
      {info, "[PASO 3] Intercambiando code por access_token en Google..."},
      {info, std::string("[PASO 3]   client_id: ") + kClientId},
      {info, std::string("[PASO 3]   redirect_uri: ") + kRedirectUri},
      {info, "[PASO 3] Token endpoint HTTP status: 200"},
      {info, "[PASO 3] access_token obtenido: True"},
      {info, "[PASO 4] Obteniendo info del perfil de Google..."},
      {info, "[PASO 4] userinfo HTTP status: 200"},
      {info, "[PASO 4] email detectado: 'ana@example.com'"},
      {info, "[PASO 4] nombre detectado: 'Ana Ejemplo'"},
      {info, "[PASO 5] Consultando web-admin para autenticar: ana@example.com"},
      {info, "[PASO 5] WEB_ADMIN_URL configurada: " + stack().web_admin.base_url()},
  };
  EXPECT_EQ(std::vector<LogLine>(log.begin(), log.begin() + 19), expected_head);
  EXPECT_EQ(log[19].level, info);
  // Only the prefix is checked because the expires value in this line changes; the token itself is
  // shown as hidden.
  EXPECT_EQ(log[19].text.rfind("[PASO 5] Respuesta del web-admin: {token: [oculto], rol: 'admin', expires: ", 0), 0u)
      << log[19].text;
  EXPECT_EQ(log[20], (LogLine{info, "[PASO 6] Sesión aprobada. rol=admin -> Creando cookie local"}));
  EXPECT_EQ(log[21], (LogLine{info, "[PASO 6] Cookie 'vesk_auth' establecida. Redirigiendo a /"}));
  EXPECT_EQ(log[22], (LogLine{info, kRule}));
  // The session token text appears in no log line.
  for (const auto& line : log) EXPECT_EQ(line.text.find("DISTINCTIVE"), std::string::npos) << line.text;
}

// The callback neither verifies nor logs out an existing session: it only writes the new cookie,
// and the old session stays active at the web-admin.
TEST_F(SignIn, CallbackWhileSignedInReplacesTheSessionWithoutEndingTheOldOne) {
  stack().web_admin.add_session("old-session", "admin");
  stack().web_admin.set_next_token("new-session");
  CookieJar jar;
  // A signed-in browser is sent home by the login page, so the state comes from a visit
  // made before the session cookie was there (say, another tab).
  auto back = to_google_and_back(jar);
  // The old session cookie is added only after the login visit; otherwise the login page would
  // have sent the browser home with no state.
  jar.set("vesk_auth", "old-session");
  auto answer = callback(jar, back);
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(jar.get("vesk_auth"), "new-session");
  EXPECT_TRUE(stack().web_admin.requests(Endpoint::logout).empty());
  EXPECT_TRUE(stack().web_admin.requests(Endpoint::verify).empty());
  EXPECT_TRUE(stack().web_admin.session_active("old-session"));
}

// ---- callback: anti-forgery -------------------------------------------------------------

TEST_F(SignIn, EveryForgedOrStaleStateEndsAtInvalidState) {
  struct Case {
    const char* name;
    // Given the jar after the login page and the callback target Google gave, the cookie to send.
    std::function<std::optional<std::string>(const std::string& cookie)> cookie;
    std::string extra_query;
  } cases[] = {
      {"no cookie", [](const std::string&) { return std::nullopt; }, ""},
      {"no cookie, Google reports an error", [](const std::string&) { return std::nullopt; }, "&error=access_denied"},
      {"cookie without a full stop", [](const std::string& c) { return c.substr(0, 32) + c.substr(33); }, ""},
      {"MAC in upper case",
       [](const std::string& c) {
         std::string s = c;
         // Upper-cases everything after the '.'; the MAC comparison is case-sensitive, so this
         // must fail.
         for (std::size_t i = 33; i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(s[i]));
         return s;
       },
       ""},
      {"MAC of another secret",
       [](const std::string& c) { return c.substr(0, 32) + "." + routers::state_mac("another", c.substr(0, 32)); }, ""},
  };
  for (const auto& c : cases) {
    stack().reset();
    CookieJar jar;
    auto back = to_google_and_back(jar);
    auto cookie = c.cookie(*jar.get("vesk_oauth_state"));
    http::Params headers;
    if (cookie) headers.push_back({"Cookie", "vesk_oauth_state=" + *cookie});
    stack().google.clear_requests();
    auto answer = get(port(), back + c.extra_query, headers);
    EXPECT_EQ(answer.status, 302u) << c.name;
    EXPECT_EQ(answer.header("Location"), "/login?error=invalid_state") << c.name;
    EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kClearState}) << c.name;
    EXPECT_TRUE(stack().google.token_requests().empty()) << c.name;
    auto log = stack().auth_log();
    ASSERT_EQ(log.size(), 8u) << c.name;
    EXPECT_EQ(log[5].text, cookie ? "[CALLBACK] cookie_state: " + cookie->substr(0, 20)
                                  : std::string("[CALLBACK] cookie_state: (vacia)"));
    EXPECT_EQ(log[6], (LogLine{info, "[PASO 1] Validación CSRF: FALLO"})) << c.name;
    EXPECT_EQ(log[7], (LogLine{warn, "[PASO 1] State CSRF inválido -> redirigiendo a /login?error=invalid_state"}))
        << c.name;
  }
}

// The second login visit replaces the state cookie, so the first callback's state no longer
// matches. That failure clears the cookie, so the second callback finds none. In a fresh jar, the
// later of two visits succeeds.
TEST_F(SignIn, OnlyTheLaterOfTwoLoginPagesCanFinish) {
  CookieJar jar;
  auto first_back = to_google_and_back(jar);
  auto second_back = to_google_and_back(jar);
  EXPECT_EQ(callback(jar, first_back).header("Location"), "/login?error=invalid_state");
  // The failure deleted the state cookie too, so the later one must start again.
  EXPECT_EQ(callback(jar, second_back).header("Location"), "/login?error=invalid_state");

  CookieJar fresh;
  to_google_and_back(fresh);
  auto later = to_google_and_back(fresh);
  EXPECT_EQ(callback(fresh, later).header("Location"), "/");
}

// The successful callback deleted the state cookie, so replaying the same target fails, and the
// web-admin auth endpoint is called only once.
TEST_F(SignIn, ReplayingTheCallbackFails) {
  CookieJar jar;
  auto back = to_google_and_back(jar);
  EXPECT_EQ(callback(jar, back).header("Location"), "/");
  auto replay = callback(jar, back);
  EXPECT_EQ(replay.header("Location"), "/login?error=invalid_state");
  EXPECT_EQ(stack().web_admin.requests(Endpoint::auth).size(), 1u);
}

// ---- callback: Google's part ------------------------------------------------------------

TEST_F(SignIn, GoogleReportingAnErrorWithAValidStateEndsAtGoogleError) {
  // Google puts an error in the callback query and no code; the state is valid, so the check fails
  // at step 2 after 9 log lines.
  stack().google.set_authorization_error("access_denied");
  CookieJar jar;
  auto back = to_google_and_back(jar);
  EXPECT_NE(back.find("error=access_denied"), std::string::npos);
  auto answer = callback(jar, back);
  EXPECT_EQ(answer.header("Location"), "/login?error=google_error");
  EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kClearState});
  EXPECT_TRUE(stack().google.token_requests().empty());
  auto log = stack().auth_log();
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[2].text, "[CALLBACK] code presente: False");
  EXPECT_EQ(log[4].text, "[CALLBACK] error de Google: access_denied");
  EXPECT_EQ(log[7], (LogLine{info, "[PASO 2] Verificando error de Google -> error=access_denied, code=no"}));
  EXPECT_EQ(log[8],
            (LogLine{warn, "[PASO 2] Error de Google o code faltante -> redirigiendo a /login?error=google_error"}));
}

// Each target gets its own copy of the jar, because the first callback clears the state cookie
// that the second one needs.
TEST_F(SignIn, AMissingCodeWithAValidStateEndsAtGoogleError) {
  CookieJar jar;
  login(jar);
  auto state = jar.get("vesk_oauth_state")->substr(0, 32);
  for (const std::string& target : {"/auth/callback?state=" + state, "/auth/callback?code=&state=" + state}) {
    CookieJar copy = jar;
    EXPECT_EQ(callback(copy, target).header("Location"), "/login?error=google_error") << target;
  }
}

// The refusal body is longer than 300 characters; only its first 300 are logged, at error level.
// The flow stops after 15 lines, before userinfo is called.
TEST_F(SignIn, TokenEndpointRefusalLogsTheFirst300CharactersThenGoogleError) {
  const std::string body = R"({"error": "invalid_grant", "error_description": ")" + std::string(400, 'x') + "\"}";
  stack().google.script_token(reply(400, body));
  CookieJar jar;
  auto answer = callback(jar, to_google_and_back(jar));
  EXPECT_EQ(answer.header("Location"), "/login?error=google_error");
  EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kClearState});
  EXPECT_TRUE(stack().google.userinfo_requests().empty());
  auto log = stack().auth_log();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_EQ(log[11], (LogLine{info, "[PASO 3] Token endpoint HTTP status: 400"}));
  EXPECT_EQ(log[12], (LogLine{err, "[PASO 3] Respuesta FALLIDA de Google token: " + body.substr(0, 300)}));
  EXPECT_EQ(log[13], (LogLine{info, "[PASO 3] access_token obtenido: False"}));
  EXPECT_EQ(log[14], (LogLine{warn, "[PASO 3] No se obtuvo access_token -> redirigiendo a /login?error=google_error"}));
}

// A missing, empty or null access_token ends at google_error like a refusal, but logs nothing at
// error level.
TEST_F(SignIn, TokenAnswerWithoutAnAccessTokenEndsAtGoogleError) {
  for (const char* body : {R"({"token_type": "Bearer"})", R"({"access_token": ""})", R"({"access_token": null})"}) {
    stack().reset();
    stack().google.script_token(reply(200, body));
    CookieJar jar;
    auto answer = callback(jar, to_google_and_back(jar));
    EXPECT_EQ(answer.header("Location"), "/login?error=google_error") << body;
    for (const auto& line : stack().auth_log()) EXPECT_NE(line.level, err) << line.text;
  }
}

// A dropped connection, a body that is not a JSON object, or an email that is not a string, at
// either Google endpoint, gives 500. That answer sets no cookie, so the state cookie survives, and
// the web-admin is never called.
TEST_F(SignIn, GoogleUnreachableOrUnreadableIsAnInternalErrorThatLeavesTheCookies) {
  struct Case {
    const char* name;
    std::optional<Reply> token;
    std::optional<Reply> userinfo;
  } cases[] = {
      {"token endpoint hangs up", hang_up(), std::nullopt},
      {"token answer is HTML", reply(200, "<html>oops</html>", "text/html"), std::nullopt},
      {"token answer is a JSON list", reply(200, "[1, 2]"), std::nullopt},
      {"userinfo hangs up", std::nullopt, hang_up()},
      {"userinfo answer is not JSON", std::nullopt, reply(200, "nope", "text/plain")},
      {"email is a number", std::nullopt, reply(200, R"({"email": 42, "name": "X"})")},
      {"email is null", std::nullopt, reply(200, R"({"email": null})")},
  };
  for (const auto& c : cases) {
    stack().reset();
    stack().google.script_token(c.token);
    stack().google.script_userinfo(c.userinfo);
    CookieJar jar;
    auto back = to_google_and_back(jar);
    auto answer = get(port(), back, jar.headers());
    EXPECT_EQ(answer.status, 500u) << c.name;
    EXPECT_TRUE(answer.headers_named("Set-Cookie").empty()) << c.name;
    EXPECT_TRUE(stack().web_admin.requests(Endpoint::auth).empty()) << c.name;
  }
}

// A 401 from userinfo is read as an empty profile: the logged email and name are empty, and the
// flow ends at google_error after 18 lines.
TEST_F(SignIn, UserinfoRefusalGivesAnEmptyProfileAndGoogleError) {
  stack().google.script_userinfo(reply(401, R"({"error": {"code": 401}})"));
  CookieJar jar;
  auto answer = callback(jar, to_google_and_back(jar));
  EXPECT_EQ(answer.header("Location"), "/login?error=google_error");
  auto log = stack().auth_log();
  ASSERT_EQ(log.size(), 18u);
  EXPECT_EQ(log[14].text, "[PASO 4] userinfo HTTP status: 401");
  EXPECT_EQ(log[15].text, "[PASO 4] email detectado: ''");
  EXPECT_EQ(log[16].text, "[PASO 4] nombre detectado: ''");
  EXPECT_EQ(
      log[17],
      (LogLine{warn, "[PASO 4] No se pudo obtener email del perfil -> redirigiendo a /login?error=google_error"}));
  EXPECT_TRUE(stack().web_admin.requests(Endpoint::auth).empty());
}

// The email is trimmed of spaces and tabs and lower-cased before it is sent. When the name is
// missing, empty or null, the email is sent as nombre.
TEST_F(SignIn, TheAddressReachesTheWebAdminLowerCasedAndTrimmedWithANameAlways) {
  struct Case {
    http::Json profile;
    std::string email;
    std::string nombre;
  } cases[] = {
      {{{"email", "  Ana.Perez@Example.COM \t"}, {"name", "Ana Pérez"}}, "ana.perez@example.com", "Ana Pérez"},
      {{{"email", "LUIS@EXAMPLE.COM"}}, "luis@example.com", "luis@example.com"},
      {{{"email", "eva@example.com"}, {"name", ""}}, "eva@example.com", "eva@example.com"},
      {{{"email", "eva@example.com"}, {"name", nullptr}}, "eva@example.com", "eva@example.com"},
  };
  for (const auto& c : cases) {
    stack().reset();
    stack().google.set_profile(c.profile);
    CookieJar jar;
    auto answer = callback(jar, to_google_and_back(jar));
    EXPECT_EQ(answer.header("Location"), "/login?error=no_access") << c.email;  // nobody is a user here
    auto calls = stack().web_admin.requests(Endpoint::auth);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(http::Json::parse(calls[0].body), (http::Json{{"email", c.email}, {"nombre", c.nombre}}));
  }
}

TEST_F(SignIn, AProfileWithoutAnAddressEndsAtGoogleError) {
  // A profile with no email, or one made only of spaces, ends at google_error without any
  // web-admin call.
  for (const http::Json& profile : {http::Json{{"name", "Ana"}}, http::Json{{"email", "   "}, {"name", "Ana"}}}) {
    stack().reset();
    stack().google.set_profile(profile);
    CookieJar jar;
    EXPECT_EQ(callback(jar, to_google_and_back(jar)).header("Location"), "/login?error=google_error") << profile.dump();
    EXPECT_TRUE(stack().web_admin.requests(Endpoint::auth).empty());
  }
}

// ---- callback: the web-admin's part ------------------------------------------------------

TEST_F(SignIn, WebAdminRefusalOrOutageEndsAtItsCode) {
  struct Case {
    const char* name;
    std::optional<Reply> auth;
    std::string code;
    LogLine last;
  } cases[] = {
      {"refused",
       reply(200, R"({"ok": false, "error": "no_access"})"),
       "no_access",
       {warn, "[PASO 5] Web-Admin RECHAZO al usuario 'ana@example.com' -> redirigiendo a /login?error=no_access"}},
      {"answers 500",
       reply(500, "{}"),
       "cloud_offline",
       {err, "[PASO 5] La petición al web-admin falló por error de red."}},
      {"hangs up", hang_up(), "cloud_offline", {err, "[PASO 5] La petición al web-admin falló por error de red."}},
  };
  for (const auto& c : cases) {
    stack().reset();
    stack().web_admin.add_user("ana@example.com", "admin");
    // Every case sets auth, so the dereference always has a value.
    stack().web_admin.script(Endpoint::auth, *c.auth);
    CookieJar jar;
    auto answer = callback(jar, to_google_and_back(jar));
    EXPECT_EQ(answer.header("Location"), "/login?error=" + c.code) << c.name;
    EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kClearState}) << c.name;
    auto log = stack().auth_log();
    ASSERT_EQ(log.size(), 21u) << c.name;
    EXPECT_EQ(log[19].text, "[PASO 5] Respuesta del web-admin: {error: '" + c.code + "'}") << c.name;
    EXPECT_EQ(log[20], c.last) << c.name;
  }
}

// A token with a space, ';', '"', ',', '\\', CR LF or a tab, or an empty token, is never written.
// The browser goes to cloud_offline and only the state cookie is cleared.
TEST_F(SignIn, ATokenThatCannotBeACookieValueIsNeverWritten) {
  for (const std::string token :
       {"a b", "a;Domain=evil.example", "a\"b", "a,b", "a\\b", "a\r\nSet-Cookie: x=y", "tab\there", ""}) {
    stack().reset();
    stack().web_admin.add_user("ana@example.com", "admin");
    stack().web_admin.script(
        Endpoint::auth,
        reply(200, http::Json{{"ok", true}, {"token", token}, {"rol", "admin"}, {"expires", 1}}.dump()));
    CookieJar jar;
    auto answer = callback(jar, to_google_and_back(jar));
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.header("Location"), "/login?error=cloud_offline") << token;
    EXPECT_EQ(answer.headers_named("Set-Cookie"), std::vector<std::string>{kClearState}) << token;
    if (token.empty()) continue;  // the client may already count an empty token as no answer
    auto log = stack().auth_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, err);
    EXPECT_EQ(log.back().text.rfind("[PASO 5] El token de sesión del web-admin no puede guardarse en una cookie", 0),
              0u)
        << log.back().text;
  }
}

// ---- callback: where to go next -----------------------------------------------------------

TEST_F(SignIn, NextStaysOnTheSite) {
  // Only a path that starts with a single '/' and has no backslash, control character or dot
  // segment is kept; anything else gives "/". The query is decoded once, so %252F arrives as "%2F"
  // and stays encoded in Location, and so does percent-encoded UTF-8.
  struct Case {
    std::string query;  // as the browser sends it
    std::string location;
  } cases[] = {
      {"", "/"},
      {"&next=%2Fpanel%3Ftab%3D2", "/panel?tab=2"},
      {"&next=//evil.example", "/"},
      {"&next=https%3A%2F%2Fevil.example", "/"},
      {"&next=panel", "/"},
      {"&next=%2F%5Cevil.example", "/"},
      {"&next=%2F%09%2Fevil.example", "/"},
      {"&next=%2Fx%0D%0ASet-Cookie%3A%20a%3Db", "/"},
      {"&next=%2F..%2Fevil", "/"},
      {"&next=%2F%252F%252Fevil.example", "/%2F%2Fevil.example"},
      {"&next=%2Finforme%2Fa%C3%B1o", "/informe/a%C3%B1o"},
  };
  for (const auto& c : cases) {
    stack().reset();
    stack().web_admin.add_user("ana@example.com", "admin");
    CookieJar jar;
    auto answer = callback(jar, to_google_and_back(jar) + c.query);
    EXPECT_EQ(answer.status, 302u) << c.query;
    EXPECT_EQ(answer.header("Location"), c.location) << c.query;
    // Two cookies: the state cookie is cleared and the session is set.
    EXPECT_EQ(answer.headers_named("Set-Cookie").size(), 2u) << c.query;
    EXPECT_EQ(stack().auth_log().at(21).text, "[PASO 6] Cookie 'vesk_auth' establecida. Redirigiendo a " + c.location);
  }
}

// ---- sign-out ---------------------------------------------------------------------------

TEST_F(SignIn, SignOutEndsTheSessionAtTheServiceAndDeletesOnlyTheSessionCookie) {
  // Only the session cookie is deleted; the state and pending cookies sent with the request are
  // left alone. The web-admin gets the session token in a JSON body and ends that session.
  stack().web_admin.add_session("live-session", "admin");
  auto answer = get(port(), "/auth/logout",
                    {{"Cookie", "vesk_auth=live-session; vesk_oauth_state=abc.def; vesk_auth_pending=p"}});
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(answer.header("Location"), "/login");
  EXPECT_EQ(answer.headers_named("Set-Cookie"),
            std::vector<std::string>{"vesk_auth=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax"});
  auto calls = stack().web_admin.requests(Endpoint::logout);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(http::Json::parse(calls[0].body), (http::Json{{"token", "live-session"}}));
  EXPECT_FALSE(stack().web_admin.session_active("live-session"));
}

// With no cookie, or an empty session value, the web-admin is not called, but the delete cookie is
// still sent.
TEST_F(SignIn, SignOutWithoutASessionCallsNothing) {
  for (const http::Params& headers : {http::Params{}, http::Params{{"Cookie", "vesk_auth="}}}) {
    stack().reset();
    auto answer = get(port(), "/auth/logout", headers);
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.header("Location"), "/login");
    EXPECT_EQ(answer.headers_named("Set-Cookie"),
              std::vector<std::string>{"vesk_auth=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax"});
    EXPECT_TRUE(stack().web_admin.requests().empty());
  }
}

// A dropped logout call still redirects to /login and deletes the session cookie.
TEST_F(SignIn, SignOutStillSignsOutWhenTheServiceIsDown) {
  stack().web_admin.script(Endpoint::logout, hang_up());
  auto answer = get(port(), "/auth/logout", {{"Cookie", "vesk_auth=whatever"}});
  EXPECT_EQ(answer.status, 302u);
  EXPECT_EQ(answer.header("Location"), "/login");
  EXPECT_EQ(answer.headers_named("Set-Cookie").size(), 1u);
}

// ---- the product's page -----------------------------------------------------------------

TEST_F(SignIn, ProductLoginPageLinksToGoogleAndShowsTheMessage) {
  // The product template renders the invalid_state message and a plain link to Google.
  auto page = get(stack().product_port(), "/login?error=invalid_state");
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("Error de seguridad. Intenta de nuevo."), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("href=\"([^\"]*)\"")));
  // The href is HTML-escaped ('&' appears as &amp;), so it is unescaped before comparing.
  auto href = html_unescape(m[1].str());
  EXPECT_EQ(href.rfind(stack().google.auth_url() + "?client_id=", 0), 0u) << href;
  // "vesk_oauth_state=" is 17 characters long, so substr(17, 32) is the nonce that must appear as
  // the URL's state.
  auto state = page.headers_named("Set-Cookie").at(0).substr(17, 32);
  EXPECT_NE(href.find("&state=" + state + "&prompt=select_account"), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing::auth

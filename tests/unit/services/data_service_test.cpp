// The web-admin client against a stand-in service on loopback.
#include "services/data_service.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devstack/fake_web_admin.hpp"
#include "http/log.hpp"
#include "support/log_capture.hpp"

namespace vesk::services {
namespace {

namespace asio = boost::asio;
using devstack::FakeWebAdmin;
using devstack::Reply;
using Endpoint = FakeWebAdmin::Endpoint;
using http::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs one coroutine to completion on its own io_context; use_future carries its result or
// exception, so get() rethrows anything the task threw.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// A loopback port with nothing listening on it.
std::string closed_base_url() {
  // A FakeServer is bound only long enough to learn a free port and is closed at the end of the
  // block, so nothing listens there afterwards.
  std::uint16_t port;
  {
    devstack::FakeServer probe;
    port = probe.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/api";
}

// content_type keeps Reply's default, which html_reply overrides.
Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply html_reply(unsigned status, std::string body) {
  Reply r = json_reply(status, std::move(body));
  r.content_type = "text/html; charset=utf-8";
  return r;
}

class DataServiceTest : public ::testing::Test {
 protected:
  FakeWebAdmin wa;
  // Declared after wa, so wa.base_url() is ready when target is built.
  WebAdminTarget target{wa.base_url()};
  vesk::testing::LogCapture log{vesk::log::data_service()};

  std::vector<std::string> log_texts() const { return log.texts(); }
};

// The rule counts false, null, any numeric zero including -0.0, the empty string, the empty array
// and the empty object as false; everything else is true, even the texts "0" and "no".
TEST(CountsAsTrue, FollowsTheTruthRule) {
  const std::vector<std::pair<Json, bool>> cases = {
      {true, true},
      {false, false},
      {nullptr, false},
      {0, false},
      {0.0, false},
      {-0.0, false},
      {1, true},
      {-1, true},
      {0.5, true},
      {"", false},
      {"no", true},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json{{"a", nullptr}}, true},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(counts_as_true(value), expected);
    // The keyed form looks the key up and applies the same rule to its value.
    EXPECT_EQ(counts_as_true(Json{{"ok", value}}, "ok"), expected);
  }
  // A missing key counts as false, and so does any value that is not an object, even an array
  // holding true.
  EXPECT_FALSE(counts_as_true(Json::object(), "ok"));
  EXPECT_FALSE(counts_as_true(Json::array({true}), "ok"));
}

TEST_F(DataServiceTest, AuthenticateSendsThePayloadAndLogsEachStep) {
  wa.add_user("ana@dunmere.example", "admin");
  wa.set_next_token("tok-abc");

  // authenticate_with_web_admin posts the address and name and returns a session that is admitted
  // only when the service grants access.
  auto session = run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana Pérez"));

  ASSERT_TRUE(session.admitted()) << session.error;
  EXPECT_EQ(session.token, "tok-abc");
  EXPECT_EQ(session.rol, "admin");
  EXPECT_TRUE(session.expires.is_string());

  auto sent = wa.requests(Endpoint::auth);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body carries exactly the two fields, email and nombre.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"email", "ana@dunmere.example"}, {"nombre", "Ana Pérez"}}));
  EXPECT_THAT(devstack::header_of(sent[0], "Content-Type").value_or(""), HasSubstr("application/json"));
  // Both headers come from USER_AGENT_HEADERS, so changing that table changes every request.
  EXPECT_EQ(devstack::header_of(sent[0], "User-Agent"), USER_AGENT_HEADERS[0].second);
  EXPECT_EQ(devstack::header_of(sent[0], "Accept"), "application/json, text/plain, */*");

  auto lines = log.lines();
  // Eight info lines in fixed order: a 50-dash separator, start, URL, payload, status, raw body,
  // decoded JSON and the admitted line with the role.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].text, std::string(50, '-'));
  EXPECT_EQ(lines[1].text, "[AUTH] Iniciando autenticación contra web-admin");
  EXPECT_EQ(lines[2].text, "[AUTH] URL: " + wa.url(Endpoint::auth));
  EXPECT_EQ(lines[3].text, R"([AUTH] Payload: {"email":"ana@dunmere.example","nombre":"Ana Pérez"})");
  EXPECT_EQ(lines[4].text, "[AUTH] HTTP Response Status: 200");
  // Only the start is compared; the rest depends on the fields the service sends, and the body
  // line has two spaces after its colon.
  EXPECT_THAT(lines[5].text, ::testing::StartsWith("[AUTH] HTTP Response Body:  {\"ok\":true"));
  EXPECT_THAT(lines[6].text, ::testing::StartsWith("[AUTH] JSON decoded: {\"ok\":true"));
  EXPECT_EQ(lines[7].text, "[AUTH] ACCESO CONCEDIDO. rol=admin");
  for (const auto& line : lines) EXPECT_EQ(line.level, spdlog::level::info) << line.text;
}

TEST(UserAgentHeaders, HaveTheBrowserLikeValues) {
  ASSERT_EQ(USER_AGENT_HEADERS.size(), 2u);
  EXPECT_EQ(USER_AGENT_HEADERS[0].first, "User-Agent");
  EXPECT_EQ(USER_AGENT_HEADERS[0].second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36 VESK/Monitor");
  EXPECT_EQ(USER_AGENT_HEADERS[1].first, "Accept");
  EXPECT_EQ(USER_AGENT_HEADERS[1].second, "application/json, text/plain, */*");
}

// error is the expected session.error; last_level and last_line_start describe the final log line.
struct AuthCase {
  const char* name;
  Reply reply;
  const char* error;  // "" = admitted
  spdlog::level::level_enum last_level;
  const char* last_line_start;
};

TEST_F(DataServiceTest, AuthenticateMapsEveryAnswer) {
  const std::string general = "[AUTH] Excepción general al conectar con web-admin: ";
  const std::string refused_ok_false = "[AUTH] Web-admin dijo ok=false. error='no_access' -> Acceso denegado";
  const std::string non_200 = "[AUTH] Respuesta HTTP no-200 del web-admin -> Acceso denegado";
  // A 302 pointing back at auth; since it is not followed it is treated like any other non-200
  // answer.
  Reply redirect = json_reply(302, "");
  redirect.headers = {{"Location", wa.url(Endpoint::auth)}};
  // On a 200, ok is judged by counts_as_true, so the text "false" admits while absent, null, 0 and
  // "" refuse with the service's error at warn. Any other status, 201 included, is cloud_offline
  // at warn whatever the body says. A body that is not a JSON object or has a token or rol of the
  // wrong type is cloud_offline logged at error as a general exception.
  const std::vector<AuthCase> cases = {
      {"ok true", json_reply(200, R"({"ok":true,"token":"t","rol":"invitado","expires":1})"), "", spdlog::level::info,
       "[AUTH] ACCESO CONCEDIDO. rol=invitado"},
      {"ok 1", json_reply(200, R"({"ok":1,"token":"t","rol":"r","expires":null})"), "", spdlog::level::info,
       "[AUTH] ACCESO CONCEDIDO. rol=r"},
      {"ok non-empty text", json_reply(200, R"({"ok":"false","token":"t","rol":"r","expires":"x"})"), "",
       spdlog::level::info, "[AUTH] ACCESO CONCEDIDO. rol=r"},
      {"ok false", json_reply(200, R"({"ok":false,"error":"no_access"})"), "no_access", spdlog::level::warn,
       refused_ok_false.c_str()},
      {"ok 0", json_reply(200, R"({"ok":0,"error":"no_access"})"), "no_access", spdlog::level::warn,
       refused_ok_false.c_str()},
      {"ok null", json_reply(200, R"({"ok":null,"error":"no_access"})"), "no_access", spdlog::level::warn,
       refused_ok_false.c_str()},
      {"ok absent", json_reply(200, R"({"error":"no_access","token":"t","rol":"admin","expires":1})"), "no_access",
       spdlog::level::warn, refused_ok_false.c_str()},
      {"ok empty text", json_reply(200, R"({"ok":"","error":"no_access"})"), "no_access", spdlog::level::warn,
       refused_ok_false.c_str()},
      {"302", redirect, "cloud_offline", spdlog::level::warn, non_200.c_str()},
      {"403", json_reply(403, R"({"ok":false,"error":"no_access"})"), "cloud_offline", spdlog::level::warn,
       non_200.c_str()},
      {"500", json_reply(500, R"({"ok":true,"token":"t","rol":"admin","expires":1})"), "cloud_offline",
       spdlog::level::warn, non_200.c_str()},
      {"201", json_reply(201, R"({"ok":true,"token":"t","rol":"admin","expires":1})"), "cloud_offline",
       spdlog::level::warn, non_200.c_str()},
      {"HTML page", html_reply(200, "<html><body>Mantenimiento</body></html>"), "cloud_offline", spdlog::level::err,
       general.c_str()},
      {"empty body", json_reply(200, ""), "cloud_offline", spdlog::level::err, general.c_str()},
      {"JSON list", json_reply(200, R"([{"ok":true}])"), "cloud_offline", spdlog::level::err, general.c_str()},
      {"token of another type", json_reply(200, R"({"ok":true,"token":7,"rol":"admin","expires":1})"), "cloud_offline",
       spdlog::level::err, general.c_str()},
      {"rol of another type", json_reply(200, R"({"ok":true,"token":"t","rol":["admin"],"expires":1})"),
       "cloud_offline", spdlog::level::err, general.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the scripted answer, and the log is cleared so lines.back() belongs to
    // this call.
    wa.script(Endpoint::auth, c.reply);
    log.clear();
    auto session = run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana"));
    EXPECT_EQ(session.error, c.error);
    // Token and role are checked only when admitted, since refusals carry neither.
    if (session.admitted()) {
      EXPECT_EQ(session.token, "t");
      EXPECT_THAT(session.rol, Not(::testing::IsEmpty()));
    }
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, c.last_level);
    EXPECT_THAT(lines.back().text, ::testing::StartsWith(c.last_line_start));
  }
  // No redirect was followed: every case made exactly one request.
  EXPECT_EQ(wa.requests(Endpoint::auth).size(), cases.size());
}

// The deep value sits under x, beside fields that would otherwise admit or succeed, so only the
// nesting depth causes the failures.
TEST_F(DataServiceTest, AnswersNestedTooDeeplyAreUnreadable) {
  // Far deeper than any real answer; copying or writing it out would exhaust the stack.
  const std::string deep =
      R"({"ok":true,"rol":"admin","existe":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Every endpoint gets the same deep reply, so each client call below meets it.
  for (auto endpoint : {Endpoint::auth, Endpoint::verify, Endpoint::accesos, Endpoint::solicitudes})
    wa.script(endpoint, json_reply(200, deep));
  auto session = run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana"));
  EXPECT_EQ(session.error, "cloud_offline");
  EXPECT_THAT(log.texts().back(), ::testing::StartsWith("[AUTH] Excepción general al conectar con web-admin: "));
  // Each of these returns its failure value rather than throwing.
  EXPECT_EQ(run(verify_session_with_web_admin(target, "tok-1")), std::nullopt);
  EXPECT_EQ(run(fetch_accesos(target, "tok-1")), std::nullopt);
  EXPECT_FALSE(run(has_solicitud_pendiente(target, "ana@dunmere.example")));
}

// The admitted line is logged before expires is read, so a missing expires still turns the result
// into cloud_offline afterwards.
TEST_F(DataServiceTest, AuthenticateWithoutExpiresIsOfflineAfterTheAdmittedLine) {
  wa.script(Endpoint::auth, json_reply(200, R"({"ok":true,"token":"t","rol":"admin"})"));
  auto session = run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana"));
  EXPECT_EQ(session.error, "cloud_offline");
  auto lines = log.texts();
  ASSERT_GE(lines.size(), 2u);
  // Second to last, right before the general exception line.
  EXPECT_EQ(lines[lines.size() - 2], "[AUTH] ACCESO CONCEDIDO. rol=admin");
  EXPECT_THAT(lines.back(), ::testing::StartsWith("[AUTH] Excepción general al conectar con web-admin: "));
}

// Failures with no HTTP answer are all cloud_offline at error level; only refusal and time-out get
// their own wording.
TEST_F(DataServiceTest, AuthenticateTransportFailuresAreOfflineWithTheirOwnLine) {
  struct Case {
    const char* name;
    WebAdminTarget target;
    std::optional<Reply> reply;
    const char* last_line_start;
  };
  // The 3000 ms delay is longer than the 200 ms given as the third target value, the time-out
  // authenticate uses.
  Reply stall = json_reply(200, R"({"ok":true})");
  stall.delay = 3000ms;
  // The service closes the connection without any answer.
  Reply drop;
  drop.drop = true;
  const std::vector<Case> cases = {
      {"refused", WebAdminTarget{closed_base_url()}, std::nullopt,
       "[AUTH] CONNECT ERROR: Fallo al conectar con el servidor web-admin. Revisar URL y red."},
      {"stalled", WebAdminTarget{wa.base_url(), 5000ms, 200ms}, stall,
       "[AUTH] TIMEOUT ERROR: El servidor web-admin tardó demasiado en responder."},
      {"hung up", target, drop, "[AUTH] Excepción general al conectar con web-admin: "},
      {"bad URL", WebAdminTarget{"ftp://127.0.0.1/api"}, std::nullopt,
       "[AUTH] Excepción general al conectar con web-admin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a reply never reach wa, so its script is left as it was.
    if (c.reply) wa.script(Endpoint::auth, *c.reply);
    log.clear();
    auto session = run(authenticate_with_web_admin(c.target, "ana@dunmere.example", "Ana"));
    EXPECT_EQ(session.error, "cloud_offline");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, spdlog::level::err);
    EXPECT_THAT(lines.back().text, ::testing::StartsWith(c.last_line_start));
    // No answer, so no status or body line.
    for (const auto& l : lines) EXPECT_THAT(l.text, Not(HasSubstr("HTTP Response")));
  }
}

// Every case puts the token into the answer: plainly, through escapes that differ from the raw
// text, repeated in error and rol, nested, in a non-200 or broken body, and after 480 characters
// of padding near the 500-character cut of the body line.
TEST_F(DataServiceTest, SessionTokenNeverReachesALogLine) {
  const std::string secret = "wa-SECRET-7f3a9c51e2";
  const std::string padding(480, 'x');
  const std::vector<std::pair<const char*, Reply>> answers = {
      {"admitted", json_reply(200, R"({"ok":true,"token":")" + secret + R"(","rol":"admin","expires":"2030-01-01"})")},
      {"escaped in the text",
       json_reply(200, R"({"ok":true,"token":"wa-SECRET-7f3a9c51\u0065\u0032","rol":"admin","expires":1})")},
      {"missing expires", json_reply(200, R"({"ok":true,"token":")" + secret + R"(","rol":"admin"})")},
      {"echoed elsewhere",
       json_reply(200, R"({"ok":false,"error":"token )" + secret + R"( caducado","token":")" + secret + R"("})")},
      {"echoed in rol",
       json_reply(200, R"({"ok":true,"token":")" + secret + R"(","rol":")" + secret + R"(","expires":1})")},
      {"nested", json_reply(200, R"({"ok":true,"data":{"token":")" + secret + R"("},"token":")" + secret +
                                     R"(","rol":"a","expires":1})")},
      {"non-200", json_reply(500, R"({"ok":true,"token":")" + secret + R"("})")},
      {"broken JSON", json_reply(200, R"({"ok":true, "token" : ")" + secret + R"(", "rol":)")},
      {"near the cut",
       json_reply(200, R"({"pad":")" + padding + R"(","ok":true,"token":")" + secret + R"(","rol":"a","expires":1})")},
  };
  for (const auto& [name, reply] : answers) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::auth, reply);
    log.clear();
    run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana"));
    auto lines = log.texts();
    // At least six lines means the call got as far as logging the answer.
    ASSERT_GE(lines.size(), 6u);
    bool body_line = false;
    for (const auto& line : lines) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
      // A fragment is checked too, so a token cut short at the body limit would still be caught.
      EXPECT_THAT(line, Not(HasSubstr("7f3a9c")));  // nor a piece of it
      body_line = body_line || line.starts_with("[AUTH] HTTP Response Body:  ");
    }
    // The body line is still written, only without the token.
    EXPECT_TRUE(body_line);
  }
}

TEST_F(DataServiceTest, BodyLineHoldsTheFirst500Characters) {
  std::string page = "<html>";
  // 300 pairs make 600 characters and 1200 bytes, more than the limit.
  for (int i = 0; i < 300; ++i) page += "ñé";  // two bytes each
  page += "</html>";
  wa.script(Endpoint::auth, html_reply(200, page));
  run(authenticate_with_web_admin(target, "ana@dunmere.example", "Ana"));
  const std::string prefix = "[AUTH] HTTP Response Body:  ";
  for (const auto& line : log.texts()) {
    if (!line.starts_with(prefix)) continue;
    auto shown = line.substr(prefix.size());
    // The cut counts characters: 6 for the opening tag plus 494 two-byte characters is 500
    // characters, 994 bytes.
    EXPECT_EQ(shown.size(), 6 + 494 * 2u);  // "<html>" and 494 two-byte characters
    // The shown text is an unaltered prefix of the page.
    EXPECT_TRUE(page.starts_with(shown));
    return;
  }
  ADD_FAILURE() << "no body line";
}

// On a 200 with a truthy ok, a text rol is returned as given, even empty, and a missing rol gives
// invitado; a rol of any other type, a falsy ok, any other status, a non-object body or a hang-up
// gives nullopt.
TEST_F(DataServiceTest, VerifyMapsEveryAnswer) {
  Reply redirect = json_reply(302, "");
  redirect.headers = {{"Location", wa.url(Endpoint::verify)}};
  Reply drop;
  drop.drop = true;
  const std::vector<std::tuple<const char*, Reply, std::optional<std::string>>> cases = {
      {"rol given", json_reply(200, R"({"ok":true,"rol":"admin"})"), "admin"},
      {"no rol", json_reply(200, R"({"ok":true})"), "invitado"},
      {"empty rol", json_reply(200, R"({"ok":true,"rol":""})"), ""},
      {"null rol", json_reply(200, R"({"ok":true,"rol":null})"), std::nullopt},
      {"numeric rol", json_reply(200, R"({"ok":true,"rol":1})"), std::nullopt},
      {"object rol", json_reply(200, R"({"ok":true,"rol":{"n":"admin"}})"), std::nullopt},
      {"ok 1", json_reply(200, R"({"ok":1,"rol":"r"})"), "r"},
      {"ok false", json_reply(200, R"({"ok":false,"rol":"admin"})"), std::nullopt},
      {"ok absent", json_reply(200, R"({"rol":"admin"})"), std::nullopt},
      {"401", json_reply(401, R"({"ok":true,"rol":"admin"})"), std::nullopt},
      {"redirect", redirect, std::nullopt},
      {"HTML", html_reply(200, "<p>ok</p>"), std::nullopt},
      {"JSON list", json_reply(200, R"([{"ok":true,"rol":"admin"}])"), std::nullopt},
      {"hung up", drop, std::nullopt},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::verify, reply);
    EXPECT_EQ(run(verify_session_with_web_admin(target, "tok-1")), expected);
  }
  // One request per case: the redirect was not followed.
  EXPECT_EQ(wa.requests(Endpoint::verify).size(), cases.size());
  // Verification logs nothing, success or failure.
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(DataServiceTest, VerifyPostsTheTokenAndFailsClosedWhenUnreachable) {
  wa.add_session("tok-1", "operador");
  EXPECT_EQ(run(verify_session_with_web_admin(target, "tok-1")), "operador");
  // An unknown token is refused with nullopt.
  EXPECT_EQ(run(verify_session_with_web_admin(target, "tok-2")), std::nullopt);

  auto sent = wa.requests(Endpoint::verify);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"token", "tok-1"}}));
  EXPECT_EQ(devstack::header_of(sent[0], "User-Agent"), USER_AGENT_HEADERS[0].second);
  EXPECT_EQ(devstack::header_of(sent[0], "Accept"), USER_AGENT_HEADERS[1].second);

  // An unreachable service also gives nullopt, not an exception.
  EXPECT_EQ(run(verify_session_with_web_admin(WebAdminTarget{closed_base_url()}, "tok-1")), std::nullopt);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(DataServiceTest, EachCallWaitsOnlyForItsOwnTimeOut) {
  // A service that answers after a second: longer than the short time-out, well within the long one.
  const WebAdminTarget slow_target{wa.base_url(), 300ms, 10000ms};
  // Sets the service state so every call below would succeed if given enough time.
  wa.add_user("ana@dunmere.example", "admin");
  wa.add_session("tok-1", "admin");
  wa.add_pending("ana@dunmere.example");
  wa.set_accesos(Json::array({1}));
  for (auto endpoint : {Endpoint::auth, Endpoint::verify, Endpoint::accesos, Endpoint::solicitudes}) {
    // A function script lets each endpoint answer as the contract does, only 1000 ms late.
    wa.script(endpoint, [this, endpoint](const devstack::RecordedRequest& request) {
      auto reply = wa.contract_reply(endpoint, request);
      reply.delay = 1000ms;
      return reply;
    });
  }
  asio::io_context io;
  // All four run at once on one io_context. Auth and accesos wait up to 10000 ms and succeed;
  // verify and the pending check wait 300 ms and fall back to nullopt and false.
  auto auth =
      asio::co_spawn(io, authenticate_with_web_admin(slow_target, "ana@dunmere.example", "Ana"), asio::use_future);
  auto accesos = asio::co_spawn(io, fetch_accesos(slow_target, "tok-1"), asio::use_future);
  auto verify = asio::co_spawn(io, verify_session_with_web_admin(slow_target, "tok-1"), asio::use_future);
  auto pending = asio::co_spawn(io, has_solicitud_pendiente(slow_target, "ana@dunmere.example"), asio::use_future);
  io.run();
  EXPECT_TRUE(auth.get().admitted());
  EXPECT_EQ(accesos.get(), Json::array({1}));
  EXPECT_EQ(verify.get(), std::nullopt);
  EXPECT_FALSE(pending.get());
}

TEST_F(DataServiceTest, ConcurrentVerificationsKeepTheirOwnAnswers) {
  for (int i = 0; i < 8; ++i) wa.add_session("tok-" + std::to_string(i), "rol-" + std::to_string(i));
  // The 100 ms delay makes the eight requests overlap in flight.
  wa.script(Endpoint::verify, [this](const devstack::RecordedRequest& request) {
    auto reply = wa.contract_reply(Endpoint::verify, request);
    reply.delay = 100ms;
    return reply;
  });
  asio::io_context io;
  std::vector<std::future<std::optional<std::string>>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(
        asio::co_spawn(io, verify_session_with_web_admin(target, "tok-" + std::to_string(i)), asio::use_future));
  io.run();
  // Each future holds the role for its own token, so answers are not crossed between calls.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].get(), "rol-" + std::to_string(i));
  EXPECT_EQ(wa.requests(Endpoint::verify).size(), 8u);
}

TEST_F(DataServiceTest, DestroyPostsTheTokenAndOnlyLogsTransportFailures) {
  wa.add_session("tok-1", "admin");
  run(destroy_cloud_session(target, "tok-1"));
  EXPECT_FALSE(wa.session_active("tok-1"));
  auto sent = wa.requests(Endpoint::logout);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"token", "tok-1"}}));

  // An HTTP error status is not logged; the call ends quietly.
  wa.script(Endpoint::logout, json_reply(500, "<h1>Error</h1>"));
  run(destroy_cloud_session(target, "tok-1"));
  EXPECT_TRUE(log.texts().empty());

  // Only a transport failure logs: one error line with a reason after the prefix and without the
  // token.
  run(destroy_cloud_session(WebAdminTarget{closed_base_url()}, "tok-1"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_THAT(lines[0].text,
              ::testing::StartsWith("[LOGOUT] No se pudo notificar al web-admin de la destrucción de sesión: "));
  EXPECT_GT(lines[0].text.size(),
            std::string("[LOGOUT] No se pudo notificar al web-admin de la destrucción de sesión: ").size());
  EXPECT_THAT(lines[0].text, Not(HasSubstr("tok-1")));
}

// Any JSON document is returned as is, even null or a plain string; a non-JSON or empty body, or
// any non-200 status including a redirect, gives nullopt.
TEST_F(DataServiceTest, FetchAccesosPassesTheDocumentThrough) {
  const std::vector<std::tuple<const char*, Reply, std::optional<Json>>> cases = {
      {"empty list", json_reply(200, "[]"), Json::array()},
      {"object", json_reply(200, R"({"rutas":[{"nombre":"a"}],"servidores":[]})"),
       Json{{"rutas", Json::array({Json{{"nombre", "a"}}})}, {"servidores", Json::array()}}},
      {"plain value", json_reply(200, "\"texto\""), Json("texto")},
      {"null", json_reply(200, "null"), Json(nullptr)},
      {"not JSON", html_reply(200, "<html></html>"), std::nullopt},
      {"empty body", json_reply(200, ""), std::nullopt},
      {"401", json_reply(401, "[1]"), std::nullopt},
      {"redirect", json_reply(301, "[1]"), std::nullopt},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::accesos, reply);
    EXPECT_EQ(run(fetch_accesos(target, "tok-9")), expected);
  }
  auto sent = wa.requests(Endpoint::accesos);
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "GET");
  // The token goes in a bearer Authorization header rather than in the body.
  EXPECT_EQ(devstack::bearer_token(sent[0]), "tok-9");
  EXPECT_EQ(devstack::header_of(sent[0], "User-Agent"), USER_AGENT_HEADERS[0].second);
  EXPECT_EQ(devstack::header_of(sent[0], "Accept"), USER_AGENT_HEADERS[1].second);
  EXPECT_EQ(run(fetch_accesos(WebAdminTarget{closed_base_url()}, "tok-9")), std::nullopt);
  EXPECT_TRUE(log.texts().empty());
}

// On a 200 object body, existe is judged by counts_as_true; an absent key, another status, a list
// or non-JSON gives false.
TEST_F(DataServiceTest, PendingRequestFollowsExiste) {
  const std::vector<std::tuple<const char*, Reply, bool>> cases = {
      {"true", json_reply(200, R"({"existe":true})"), true},
      {"any text", json_reply(200, R"({"existe":"no"})"), true},
      {"1", json_reply(200, R"({"existe":1})"), true},
      {"false", json_reply(200, R"({"existe":false})"), false},
      {"0", json_reply(200, R"({"existe":0})"), false},
      {"empty text", json_reply(200, R"({"existe":""})"), false},
      {"null", json_reply(200, R"({"existe":null})"), false},
      {"absent", json_reply(200, R"({"ok":true})"), false},
      {"404", json_reply(404, R"({"existe":true})"), false},
      {"JSON list", json_reply(200, R"([{"existe":true}])"), false},
      {"not JSON", html_reply(200, "existe"), false},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    wa.script(Endpoint::solicitudes, reply);
    EXPECT_EQ(run(has_solicitud_pendiente(target, "ana@dunmere.example")), expected);
  }
  EXPECT_FALSE(run(has_solicitud_pendiente(WebAdminTarget{closed_base_url()}, "ana@dunmere.example")));
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(DataServiceTest, PendingRequestSendsTheAddressAsOneEncodedParameter) {
  const std::string email = "ana+monitor&x=1@dunmere.example";
  wa.add_pending(email);
  EXPECT_TRUE(run(has_solicitud_pendiente(target, email)));
  EXPECT_FALSE(run(has_solicitud_pendiente(target, "ana@dunmere.example")));

  auto sent = wa.requests(Endpoint::solicitudes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  ASSERT_EQ(sent[0].query.size(), 1u);
  EXPECT_EQ(sent[0].query[0], (std::pair<std::string, std::string>{"email", email}));
  // The characters that would split the query are percent-encoded, so the address stays a single
  // email parameter.
  EXPECT_THAT(sent[0].target, HasSubstr("ana%2Bmonitor%26x%3D1%40dunmere.example"));
}

TEST_F(DataServiceTest, CrearSolicitudPostsTheThreeFieldsAndTellsWhetherItWasTaken) {
  EXPECT_TRUE(run(crear_solicitud(target, "ana@dunmere.example", "Ana", "Necesito acceso al panel")));
  auto received = wa.solicitudes();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].email, "ana@dunmere.example");
  EXPECT_EQ(received[0].nombre, "Ana");
  EXPECT_EQ(received[0].mensaje, "Necesito acceso al panel");
  auto sent = wa.requests(Endpoint::solicitudes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(devstack::header_of(sent[0], "User-Agent"), USER_AGENT_HEADERS[0].second);

  // A server error or an unreachable service gives false without a log line.
  wa.script(Endpoint::solicitudes, json_reply(500, "boom"));
  EXPECT_FALSE(run(crear_solicitud(target, "ana@dunmere.example", "Ana", "otra vez")));
  EXPECT_FALSE(run(crear_solicitud(WebAdminTarget{closed_base_url()}, "ana@dunmere.example", "Ana", "x")));
  EXPECT_TRUE(log.texts().empty());
}

// endpoint joins with one slash and trims nothing, so a base ending in a slash gives a double
// slash.
TEST(WebAdminTarget, UsesTheBaseUrlUnchanged) {
  EXPECT_EQ(WebAdminTarget{"https://wa.example/api"}.endpoint("verify.php"), "https://wa.example/api/verify.php");
  EXPECT_EQ(WebAdminTarget{"https://wa.example/api/"}.endpoint("verify.php"), "https://wa.example/api//verify.php");
}

}  // namespace
}  // namespace vesk::services

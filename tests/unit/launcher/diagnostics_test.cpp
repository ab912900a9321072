/*
 * Tests the two network diagnostics, first called directly and then through the panel's buttons.
 * Seen collects every log entry and message box that a diagnostic sends through the LogFn and
 * BoxFn callbacks it is given. It guards them with a mutex because diagnostics may call back from
 * other threads. The web-admin tests aim the probe at a FakeServer and check the request it sends
 * and the two log entries and one box it produces. They cover success, HTTP error answers,
 * redirects, network failures and settings errors. The internet tests aim the probe at a loopback
 * listener that is left open or is closed, and the panel tests click real buttons and then wait
 * for the scripted dialogs and the log to reach the expected counts.
 */
#include "launcher/diagnostics.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "devstack/fake_server.hpp"
#include "launcher/server_panel.hpp"
#include "qt_support.hpp"

namespace vesk::launcher {
namespace {

using namespace std::chrono_literals;
using devstack::FakeServer;
using devstack::Reply;

// Keeps entries in arrival order: each log pair is (text, tag), and each box keeps its kind, title
// and text so the tests can compare them exactly.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> log;
  struct Box {
    BoxKind kind;
    std::string title, text;
  };
  std::vector<Box> boxes;

  // The lambda captures this, so the Seen must outlive every run that may still call it.
  LogFn log_fn() {
    return [this](const std::string& text, const std::string& tag) {
      std::lock_guard lock(mutex);
      log.emplace_back(text, tag);
    };
  }
  BoxFn box_fn() {
    return [this](BoxKind kind, const std::string& title, const std::string& text) {
      std::lock_guard lock(mutex);
      boxes.push_back({kind, title, text});
    };
  }
};

// Builds a text/plain answer for the fake server; a non-zero delay holds the answer back, which
// the slow case below uses to force a timeout.
Reply reply(unsigned status, std::string body = "", std::chrono::milliseconds delay = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  r.delay = delay;
  return r;
}

// The URL provider returns a fixed string, so the probe never reads the process settings.
DiagnosticOptions with_url(std::string url) {
  DiagnosticOptions options;
  options.web_admin_url = [url] { return url; };
  return options;
}

// The base and "auth.php" are joined with exactly one slash, whether or not the base ends in one;
// an empty base still gives "/auth.php".
TEST(AuthProbeUrl, ExactlyOneSlashBeforeAuthPhp) {
  EXPECT_EQ(auth_probe_url("https://admin.example/api"), "https://admin.example/api/auth.php");
  EXPECT_EQ(auth_probe_url("https://admin.example/api/"), "https://admin.example/api/auth.php");
  EXPECT_EQ(auth_probe_url(""), "/auth.php");
}

class WebAdminTest : public ::testing::Test {
 protected:
  FakeServer admin;
  Seen seen;
};

TEST_F(WebAdminTest, SuccessfulAnswerWithTheExactRequest) {
  admin.on("GET", "/api/auth.php", reply(200, "ok"));
  const std::string base = admin.url("/api");
  run_web_admin_test(with_url(base), seen.log_fn(), seen.box_fn());

  // Exactly one request must arrive, with an empty body and the fixed User-Agent below.
  const auto requests = admin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/auth.php");
  EXPECT_TRUE(requests[0].body.empty());
  std::string agent;
  // Either spelling of the header name is accepted, so the check does not depend on how the fake
  // server stores header case.
  for (const auto& [name, value] : requests[0].headers)
    if (name == "User-Agent" || name == "user-agent") agent = value;
  EXPECT_EQ(agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0.0.0 VESK/Monitor");

  const std::vector<std::pair<std::string, std::string>> log{{"📡 Probando conexión a la Nube (Web-Admin)...", "info"},
                                                             {"✅ EXITO: Conectado a la nube. HTTP 200", "ok"}};
  EXPECT_EQ(seen.log, log);
  ASSERT_EQ(seen.boxes.size(), 1u);
  EXPECT_EQ(seen.boxes[0].kind, BoxKind::info);
  EXPECT_EQ(seen.boxes[0].title, "Conexión Exitosa");
  // The box shows the base URL as configured, not the probe URL with auth.php added.
  EXPECT_EQ(seen.boxes[0].text,
            "Se alcanzó exitosamente la Nube Administrativa en:\n\n" + base + "\n\nRespuesta HTTP: 200");
}

TEST_F(WebAdminTest, ErrorAnswersCountAsReachable) {
  // 404 and 405 both count as "online", with wording that differs from the 200 case; each pass
  // uses a fresh Seen, while the server's request list grows, so back() checks the latest request.
  for (auto [status, reason] : {std::pair{404u, "Not Found"}, std::pair{405u, "Method Not Allowed"}}) {
    Seen local;
    admin.on("GET", "/api/auth.php", reply(status, "{}"));
    const std::string base = admin.url("/api/");  // trailing slash: still one "/" before auth.php
    run_web_admin_test(with_url(base), local.log_fn(), local.box_fn());
    EXPECT_EQ(admin.requests().back().target, "/api/auth.php");
    ASSERT_EQ(local.log.size(), 2u);
    EXPECT_EQ(local.log[1], (std::pair<std::string, std::string>{
                                "✅ EXITO: Servidor en línea (Respondió HTTP " + std::to_string(status) + ")", "ok"}));
    ASSERT_EQ(local.boxes.size(), 1u);
    EXPECT_EQ(local.boxes[0].kind, BoxKind::info);
    EXPECT_EQ(local.boxes[0].text, "Se conectó exitosamente a la Nube Administrativa en:\n\n" + base +
                                       "\n\nEl servidor respondió: " + std::to_string(status) + " " + reason);
  }
}

// The 302 points at a second route; the logged status is the final 204, so the probe follows the
// Location header and reports the last answer.
TEST_F(WebAdminTest, RedirectsAreFollowed) {
  Reply moved = reply(302);
  moved.headers = {{"Location", "/api/v2/auth.php"}};
  admin.on("GET", "/api/auth.php", moved);
  admin.on("GET", "/api/v2/auth.php", reply(204));
  run_web_admin_test(with_url(admin.url("/api")), seen.log_fn(), seen.box_fn());
  ASSERT_EQ(seen.log.size(), 2u);
  EXPECT_EQ(seen.log[1].first, "✅ EXITO: Conectado a la nube. HTTP 204");
}

// Four failure causes must all give the same two-entry log and error box: a timeout, a refused
// connection, an empty URL and a malformed URL.
TEST_F(WebAdminTest, NoAnswerGivesTheNetworkErrorBox) {
  admin.on("GET", "/api/auth.php", reply(200, "late", 3000ms));
  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port; closing the acceptor at once leaves a port
  // that refuses connections.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/api";
  closed.close();

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
  };
  // Only "slow" uses a short timeout (300 ms against a 3000 ms delayed answer) so that the probe
  // gives up; the other cases fail at once, so they keep the long timeout.
  for (const Case& c : {Case{"slow", admin.url("/api"), 300ms}, Case{"refused", refused, 8000ms},
                        Case{"empty", "", 8000ms}, Case{"not_a_url", "nota url", 8000ms}}) {
    Seen local;
    DiagnosticOptions options = with_url(c.url);
    options.web_admin_timeout = c.timeout;
    run_web_admin_test(options, local.log_fn(), local.box_fn());
    ASSERT_EQ(local.log.size(), 2u) << c.name;
    const std::string prefix = "❌ FALLO DIAGNÓSTICO: No se pudo conectar a la Nube. (";
    // rfind(prefix, 0) == 0 checks that the entry starts with the prefix.
    EXPECT_EQ(local.log[1].first.rfind(prefix, 0), 0u) << local.log[1].first;
    // More than prefix + 1 characters means there is at least one detail character before the
    // closing parenthesis.
    EXPECT_GT(local.log[1].first.size(), prefix.size() + 1) << c.name << ": the detail is missing";
    EXPECT_EQ(local.log[1].second, "error");
    ASSERT_EQ(local.boxes.size(), 1u) << c.name;
    EXPECT_EQ(local.boxes[0].kind, BoxKind::error);
    EXPECT_EQ(local.boxes[0].title, "Error Crítico de Red");
    // The detail is the text between the prefix and the final ")"; it must appear unchanged after
    // "Detalle: " in the box.
    const std::string detail = local.log[1].first.substr(prefix.size(), local.log[1].first.size() - prefix.size() - 1);
    EXPECT_EQ(local.boxes[0].text, "No se pudo conectar a tu servidor PHP en la nube.\n\nURL Intentada: " + c.url +
                                       "\n\nRevisa tu internet, o corrige el archivo .env si la URL es incorrecta."
                                       "\n\nDetalle: " +
                                       detail);
  }
}

TEST_F(WebAdminTest, SettingsFailureIsOneEntryAndNoBox) {
  DiagnosticOptions options;
  // The provider throws instead of returning a URL; the message lands in the log under the "error"
  // tag, no box is shown and no request is sent.
  options.web_admin_url = []() -> std::string { throw config::SettingsError("csrf_secret", "csrf_secret is missing"); };
  run_web_admin_test(options, seen.log_fn(), seen.box_fn());
  const std::vector<std::pair<std::string, std::string>> log{
      {"📡 Probando conexión a la Nube (Web-Admin)...", "info"},
      {"Error leyendo configuración (.env): csrf_secret is missing", "error"}};
  EXPECT_EQ(seen.log, log);
  EXPECT_TRUE(seen.boxes.empty());
  EXPECT_TRUE(admin.requests().empty());
}

// Without an injected URL the test reads the process settings, loading them if need be.
TEST_F(WebAdminTest, ReadsTheProcessSettings) {
  // With these variables cleared, loading the settings fails, so the first run logs the settings
  // error and shows no box.
  for (const char* key : {"GOOGLE_CLIENT_SECRET", "CSRF_SECRET", "WEB_ADMIN_URL"}) ::unsetenv(key);
  run_web_admin_test({}, seen.log_fn(), seen.box_fn());
  ASSERT_EQ(seen.log.size(), 2u);
  EXPECT_EQ(seen.log[1].first.rfind("Error leyendo configuración (.env): ", 0), 0u);
  EXPECT_TRUE(seen.boxes.empty());

  // Once the variables are set, the second run succeeds, so a failed load is tried again instead
  // of being kept.
  admin.on("GET", "/api/auth.php", reply(200, "ok"));
  ::setenv("GOOGLE_CLIENT_SECRET", "s", 1);
  ::setenv("CSRF_SECRET", "c", 1);
  ::setenv("WEB_ADMIN_URL", admin.url("/api").c_str(), 1);
  Seen second;
  run_web_admin_test({}, second.log_fn(), second.box_fn());
  ASSERT_EQ(second.log.size(), 2u);
  EXPECT_EQ(second.log[1].first, "✅ EXITO: Conectado a la nube. HTTP 200");

  // Read once: a later change has no effect until the next start.
  ::setenv("WEB_ADMIN_URL", "http://127.0.0.1:9/elsewhere", 1);
  Seen third;
  run_web_admin_test({}, third.log_fn(), third.box_fn());
  ASSERT_EQ(third.log.size(), 2u);
  EXPECT_EQ(third.log[1].second, "ok");
  // Two requests in total: the second and third runs both reached the fake server, so the changed
  // WEB_ADMIN_URL was ignored.
  EXPECT_EQ(admin.requests_to("/api/auth.php").size(), 2u);
}

// Each test gets a loopback listener on a port chosen by the system; left open it accepts TCP
// connects, and closed it refuses them.
class InternetTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener{io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  Seen seen;

  // Aims the probe at the local listener; the first log entry keeps its fixed wording whatever
  // address is set, as the expected log below shows.
  DiagnosticOptions at(std::uint16_t port) {
    DiagnosticOptions options;
    options.internet_address = "127.0.0.1";
    options.internet_port = port;
    return options;
  }
};

TEST_F(InternetTest, ConnectionEstablished) {
  // The acceptor is listening but never calls accept, so the connect completes at the socket
  // level, which is enough for the probe.
  run_general_internet_test(at(listener.local_endpoint().port()), seen.log_fn(), seen.box_fn());
  const std::vector<std::pair<std::string, std::string>> log{
      {"🌍 Probando conexión general a Internet (8.8.8.8)...", "info"},
      {"✅ EXITO: Conexión general a Internet establecida correctamente.", "ok"}};
  EXPECT_EQ(seen.log, log);
  ASSERT_EQ(seen.boxes.size(), 1u);
  EXPECT_EQ(seen.boxes[0].kind, BoxKind::info);
  EXPECT_EQ(seen.boxes[0].title, "Internet OK");
  const std::string second_paragraph =
      "\n\nSi la Nube sigue fallando, el problema es específico con esa URL o el Firewall bloquea tu Nube, no tu "
      "Internet entero.";
  const std::string& text = seen.boxes[0].text;
  ASSERT_GT(text.size(), second_paragraph.size());
  EXPECT_EQ(text.substr(text.size() - second_paragraph.size()), second_paragraph);
  // The first newline is where the closing paragraph begins, so the text before it is a single
  // line.
  EXPECT_EQ(text.find('\n'), text.size() - second_paragraph.size());  // one sentence, then the paragraph
}

TEST_F(InternetTest, ConnectionRefused) {
  const auto port = listener.local_endpoint().port();
  // Closing the listener before the probe makes the connect fail with "Connection refused".
  listener.close();
  run_general_internet_test(at(port), seen.log_fn(), seen.box_fn());
  ASSERT_EQ(seen.log.size(), 2u);
  EXPECT_EQ(seen.log[1], (std::pair<std::string, std::string>{
                             "❌ FALLO DIAGNÓSTICO: Sin salida a Internet general. (Connection refused)", "error"}));
  ASSERT_EQ(seen.boxes.size(), 1u);
  EXPECT_EQ(seen.boxes[0].kind, BoxKind::error);
  EXPECT_EQ(seen.boxes[0].title, "Sin Internet");
  const std::string& text = seen.boxes[0].text;
  EXPECT_NE(text.find(" NO "), std::string::npos);
  EXPECT_NE(text.find("TODAS"), std::string::npos);
  // After the first blank line the box holds only the system's error text, after "Detalle: ".
  EXPECT_EQ(text.substr(text.find("\n\n")), "\n\nDetalle: Connection refused");
}

// Through the window: threads of their own, boxes modal to the window.
class PanelDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override { testing::app(); }

  // Options for a panel that uses the scripted dialogs, opens no browser, and points both
  // diagnostics at this fixture's fake server and listener.
  PanelOptions options() {
    PanelOptions o;
    o.dialogs = dialogs;
    o.open_browser = [](const std::string&) {};
    o.working_dir.clear();
    o.capture_output = false;
    o.diagnostics.web_admin_url = [url = admin.url("/api")] { return url; };
    o.diagnostics.internet_address = "127.0.0.1";
    o.diagnostics.internet_port = listener.local_endpoint().port();
    return o;
  }

  FakeServer admin;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener{io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
};

// Three quick clicks start three separate runs (two cloud, one internet): three boxes and six log
// entries, two per run, and the panel status stays unchanged.
TEST_F(PanelDiagnostics, TwoQuickPressesGiveTwoTestsAndTwoBoxes) {
  admin.on("GET", "/api/auth.php", reply(200, "ok"));
  ServerPanel panel(options());
  panel.root->show();
  QTest::mouseClick(panel.button("📡 Test Nube"), Qt::LeftButton);
  QTest::mouseClick(panel.button("📡 Test Nube"), Qt::LeftButton);
  QTest::mouseClick(panel.button("🌍 Test Internet"), Qt::LeftButton);
  // The runs finish on other threads, so the test polls instead of checking right after the
  // clicks.
  ASSERT_TRUE(testing::wait_until([&] { return dialogs->calls().size() == 3; }));
  ASSERT_TRUE(testing::wait_until([&] { return panel._log->entries().size() == 6; }));
  int probes = 0;
  for (const auto& [text, tag] : panel._log->entries())
    if (text == "📡 Probando conexión a la Nube (Web-Admin)...") ++probes;
  EXPECT_EQ(probes, 2);
  for (const auto& call : dialogs->calls()) {
    EXPECT_EQ(call.kind, "info");
    // Each box names the panel's root window as its parent.
    EXPECT_EQ(call.parent, panel.root.data());
  }
  EXPECT_EQ(panel.status(), PanelStatus::starting);  // the tests change nothing
}

TEST_F(PanelDiagnostics, ClosingTheWindowEndsARunningTestQuietly) {
  // The 800 ms delay keeps a run in progress while the panel is destroyed.
  admin.on("GET", "/api/auth.php", reply(200, "late", 800ms));
  auto panel = std::make_unique<ServerPanel>(options());
  panel->_test_internet();
  ASSERT_TRUE(testing::wait_until([&] { return panel->_log->entries().size() == 1; }));
  panel.reset();
  // The request still reaches the server after the panel is gone; the answer then arrives and must
  // not open any box.
  ASSERT_TRUE(testing::wait_until([&] { return admin.requests().size() == 1; }));
  // Let the late answer come back and its box be dropped.
  QTest::qWait(1500);
  EXPECT_TRUE(dialogs->calls().empty());
}

}  // namespace
}  // namespace vesk::launcher

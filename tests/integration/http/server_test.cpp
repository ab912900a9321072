/*
 * Runs a real HTTP server on a background thread and checks, from the wire, how it answers. The
 * checks cover routing (404, and 405 with Allow), guards and required query parameters, uncaught
 * handler failures, access logging, keep-alive, ownership of the answer head, request limits,
 * timeouts, the connection bound and interleaving of awaiting handlers. Each test builds a fresh
 * router through the fixture and starts its own ServiceThread on it. Handlers that capture the
 * fixture update its atomics, so a test can tell whether a handler ran or finished.
 */
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "devstack/service_thread.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_http.hpp"

using namespace vesk;
namespace vt = vesk::testing;
using namespace std::chrono_literals;
using http::Json;
using http::Request;
using http::Response;

namespace {

// Fixed 200 answer for "/", which the tests request as a cheap probe that the server is still
// serving after a failure.
boost::asio::awaitable<Response> ok_json(Request&) { co_return Response::json(Json{{"ok", true}}); }

struct Fixture : ::testing::Test {
  // Atomic because handlers write these on the server's thread while the test thread reads them.
  std::atomic<int> handler_runs{0};
  std::atomic<bool> slow_done{false};

  // Builds a fresh router tree for each test: an "/api" router whose routes share the guard, and a
  // root router. The "/api" router is mounted only after all its routes have been added.
  std::shared_ptr<http::Router> make_router() {
    auto api = std::make_shared<http::Router>("/api");
    // Throws 401 unless the session cookie is exactly "good". On success it stores a std::string
    // in req.locals, which the guarded handler reads back with std::any_cast, so the 200 case
    // proves the guard ran first on the same Request.
    http::Guard deny = [](Request& req) -> boost::asio::awaitable<void> {
      if (req.cookie("session") != "good") throw http::HttpError(401, "No autenticado");
      req.locals = std::string("user-of-good");
      co_return;
    };
    api->get("/guarded",
             [this](Request& req) -> boost::asio::awaitable<Response> {
               ++handler_runs;
               co_return Response::json(Json{{"user", std::any_cast<std::string>(req.locals)}});
             },
             {.guard = deny});
    // Dereferences the query result unchecked. This relies on required_query rejecting a request
    // that lacks "url" before the handler runs, which the MissingRequiredParameter test confirms
    // through handler_runs.
    api->get("/needs-url",
             [this](Request& req) -> boost::asio::awaitable<Response> {
               ++handler_runs;
               co_return Response::json(Json{{"url", *req.query("url")}});
             },
             {.guard = deny, .required_query = {"url"}});
    auto root = std::make_shared<http::Router>();
    root->get("/", ok_json);
    // Reports the body length, so tests can probe the body limit without echoing a megabyte back.
    root->post("/echo", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return Response::json(Json{{"size", req.body().size()}});
    });
    // A non-HttpError exception, which must become a generic 500. The co_return after the throw is
    // never reached, but it is what makes the lambda a coroutine.
    root->get("/boom", [](Request&) -> boost::asio::awaitable<Response> {
      throw std::logic_error("kaput");
      co_return Response{};
    });
    root->get("/refuse", [](Request&) -> boost::asio::awaitable<Response> {
      // HttpError carries its own status and message, which the server must pass through as the
      // "detail" of the JSON answer.
      throw http::HttpError(502, "No se pudo obtener el catálogo");
      co_return Response{};
    });
    // Waits 1.5 s on a timer bound to the coroutine's executor, suspending instead of blocking a
    // thread. slow_done is set only after the wait, so a fast request that completes while it is
    // still false was served in parallel.
    root->get("/slow", [this](Request&) -> boost::asio::awaitable<Response> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1500ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      slow_done = true;
      co_return Response::json(Json{{"slow", true}});
    });
    // add_header is expected to refuse a value containing CR LF. The handler then fails, and the
    // test sees a 500 with no Set-Cookie header.
    root->get("/bad-header", [](Request&) -> boost::asio::awaitable<Response> {
      Response r;
      r.add_header("X-Injected", "a\r\nSet-Cookie: evil=1");
      co_return r;
    });
    // Pushes the CR LF value straight into the headers vector so that the server's own check at
    // write time is exercised, not add_header's.
    root->get("/raw-bad-header", [](Request&) -> boost::asio::awaitable<Response> {
      Response r = Response::html("<p>x</p>");
      r.headers.emplace_back("X-Injected", "a\r\nSet-Cookie: evil=1");  // past add_header's check
      co_return r;
    });
    // The body "<p>hola</p>" is 11 bytes, so the stated length of 999 conflicts with it. The
    // server must drop this header and write its own Content-Length: 11 while keeping X-Kept.
    root->get("/own-length", [](Request&) -> boost::asio::awaitable<Response> {
      Response r = Response::html("<p>hola</p>");
      r.headers.emplace_back("Content-Length", "999");
      r.headers.emplace_back("X-Kept", "yes");
      co_return r;
    });
    root->mount(*api);
    return root;
  }
};

}  // namespace

TEST_F(Fixture, FrameworkAnswers) {
  devstack::ServiceThread svc(make_router());
  struct Case {
    http::Verb method;
    std::string target;
    http::Params headers;
    unsigned status;
    Json body;
  };
  const std::vector<Case> cases = {
      {http::Verb::get, "/nowhere", {}, 404, {{"detail", "Not Found"}}},
      // A path that no route has has no guard either: 404, not 401.
      {http::Verb::get, "/api/nowhere", {}, 404, {{"detail", "Not Found"}}},
      {http::Verb::post, "/", {}, 405, {{"detail", "Method Not Allowed"}}},
      {http::Verb::put, "/echo", {}, 405, {{"detail", "Method Not Allowed"}}},
      {http::Verb::get, "/api/guarded", {}, 401, {{"detail", "No autenticado"}}},
      {http::Verb::get, "/api/guarded", {{"Cookie", "session=good"}}, 200, {{"user", "user-of-good"}}},
      {http::Verb::get, "/refuse", {}, 502, {{"detail", "No se pudo obtener el catálogo"}}},
      {http::Verb::get,
       "/api/needs-url?url=http%3A%2F%2Fa%2Fb",
       {{"Cookie", "session=good"}},
       200,
       {{"url", "http://a/b"}}},
  };
  for (const auto& c : cases) {
    auto r = vt::send(svc.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.json(), c.body) << c.target;
  }
  // Checked separately because only the 405 answer carries Allow. "/" has only a GET route, so the
  // list is exactly "GET".
  auto r = vt::send(svc.port(), http::Verb::post, "/");
  EXPECT_EQ(r.header("Allow"), "GET");
}

// With a session, validation answers 422 and puts the missing field at loc ["query", "url"].
// Without one, the answer is 401, so the guard runs before validation. handler_runs stays 0 across
// both requests.
TEST_F(Fixture, MissingRequiredParameterNeverReachesTheHandler) {
  devstack::ServiceThread svc(make_router());
  auto r = vt::get(svc.port(), "/api/needs-url", {{"Cookie", "session=good"}});
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json({"query", "url"}));
  // Without a session the guard refuses first.
  EXPECT_EQ(vt::get(svc.port(), "/api/needs-url").status, 401u);
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(Fixture, UncaughtFailureIsA500WithAReportAndTheServerCarriesOn) {
  // Created before the server so the error report written to stderr while handling /boom is
  // captured.
  vt::StderrCapture capture;
  devstack::ServiceThread svc(make_router());
  auto r = vt::get(svc.port(), "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json(), Json({{"detail", "Internal Server Error"}}));
  auto report = capture.text();
  // The report must carry the level, the method and path, the exception's type name and its
  // message, while the client only sees the generic detail.
  EXPECT_NE(report.find("ERROR"), std::string::npos);
  EXPECT_NE(report.find("GET /boom"), std::string::npos);
  EXPECT_NE(report.find("std::logic_error"), std::string::npos);
  EXPECT_NE(report.find("kaput"), std::string::npos);
  // A header that would carry a line break is a handler failure, never written.
  auto bad = vt::get(svc.port(), "/bad-header");
  EXPECT_EQ(bad.status, 500u);
  EXPECT_FALSE(bad.header("Set-Cookie").has_value());
  // Still serving after both failures: a handler exception does not take the server down.
  EXPECT_EQ(vt::get(svc.port(), "/").status, 200u);
}

TEST_F(Fixture, AccessLinePerRequest) {
  vt::StderrCapture capture;
  {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    devstack::ServiceThread svc(make_router(), o);
    vt::get(svc.port(), "/?code=secret-code");
    vt::get(svc.port(), "/nowhere");
  }
  auto text = capture.text();
  EXPECT_NE(text.find("startup complete"), std::string::npos) << text;
  // An access line is INFO, the client's address and port, the quoted request line and the status
  // with its reason phrase. The logged request line for "/?code=..." shows no query.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(INFO:     127\.0\.0\.1:\d+ - "GET / HTTP/1\.1" 200 OK\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("GET /nowhere HTTP/1\.1" 404 Not Found\n)"))) << text;
  EXPECT_EQ(text.find("secret-code"), std::string::npos);  // queries may carry one-time codes
}

TEST_F(Fixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  devstack::ServiceThread svc(make_router());
  // Three pipelined requests in one write. Only the last asks for Connection: close, which makes
  // the server close the socket so send_raw can return with every answer.
  auto out = vt::send_raw(svc.port(),
                          "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), 'H') >= 3, true);
  // The status lines must appear in request order: 200, then 404, then the last 200 found with
  // rfind.
  auto first = out.find("HTTP/1.1 200 OK");
  auto second = out.find("HTTP/1.1 404 Not Found");
  auto third = out.rfind("HTTP/1.1 200 OK");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(Fixture, TheServerOwnsTheAnswerHead) {
  devstack::ServiceThread svc(make_router());
  // A header value that would split the head is never written: the answer becomes a 500.
  auto bad = vt::send_raw(svc.port(), "GET /raw-bad-header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << bad;
  EXPECT_EQ(bad.find("evil"), std::string::npos);

  // Framing is the server's: a handler's own Content-Length is dropped, other headers kept.
  auto own = vt::send_raw(svc.port(), "GET /own-length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(own.find("999"), std::string::npos) << own;
  EXPECT_NE(own.find("\r\nContent-Length: 11\r\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\r\nX-Kept: yes\r\n"), std::string::npos);
  EXPECT_NE(own.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(own.ends_with("\r\n\r\n<p>hola</p>")) << own;

  // HTTP/1.0 asking for keep-alive is told so, and the connection serves the next request.
  auto old = vt::send_raw(svc.port(),
                          "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                          "GET /nowhere HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
  EXPECT_NE(old.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(old.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos) << old;
}

TEST_F(Fixture, BadRequestsGetAClear4xx) {
  devstack::ServiceThread svc(make_router());
  struct Case {
    std::string raw;
    std::string status_line;
  };
  // Each case must fail at the parsing stage: no request line, a bad percent escape in the path or
  // in the query, an unknown method, a single 20000-byte header, and a declared 2000000-byte body.
  // The last is refused from its Content-Length alone, since no body is sent.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /?x=%G1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    auto out = vt::send_raw(svc.port(), c.raw);
    EXPECT_TRUE(out.starts_with(c.status_line)) << c.raw.substr(0, 40) << " -> " << out.substr(0, 60);
  }
  // Just under the body limit is fine.
  auto ok = vt::send(svc.port(), http::Verb::post, "/echo", {}, std::string(1024 * 1024, 'x'));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.json()["size"], 1024 * 1024);
  EXPECT_EQ(vt::get(svc.port(), "/").status, 200u);
}

TEST_F(Fixture, SilentAndSlowClientsAreCutOff) {
  http::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  // header_timeout covers a head that has started but not finished. idle_timeout covers a
  // connection that has sent nothing. Both are 300 ms here.
  o.limits.header_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  devstack::ServiceThread svc(make_router(), o);
  // The peer closes on its own; send_raw's own limit (5 s) is only a safety net.
  auto t0 = std::chrono::steady_clock::now();
  // Both sends run one after the other with a 5 s cap each. A total under 4 s therefore means the
  // server closed both connections itself, and the empty outputs show it wrote no answer before
  // closing.
  auto silent = vt::send_raw(svc.port(), "", 5000);
  auto partial = vt::send_raw(svc.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 5000);
  EXPECT_EQ(silent, "");
  EXPECT_EQ(partial, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "connections were not closed by the server";
}

TEST_F(Fixture, ConnectionBoundAnswers503) {
  http::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  // With a bound of two, the two raw sockets below fill every slot while sending nothing.
  o.limits.max_connections = 2;
  devstack::ServiceThread svc(make_router(), o);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket a(io), b(io);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), svc.port());
  a.connect(ep);
  b.connect(ep);
  // Connect only completes the TCP handshake. The pause gives the server time to accept both, so
  // the third connection really finds the bound reached.
  std::this_thread::sleep_for(100ms);  // let the server accept both
  auto third = vt::send_raw(svc.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(third.starts_with("HTTP/1.1 503")) << third;
  a.close();
  b.close();
  // Gives the server time to notice both closes and free the slots before the final request must
  // succeed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vt::get(svc.port(), "/").status, 200u);
}

TEST_F(Fixture, AWaitingHandlerDoesNotHoldUpOthers) {
  devstack::ServiceThread svc(make_router());
  // The slow request runs on its own thread. The 100 ms pause lets it reach its 1.5 s timer before
  // the fast request is sent.
  std::thread slow([&] { EXPECT_EQ(vt::get(svc.port(), "/slow").status, 200u); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vt::get(svc.port(), "/").status, 200u);
  EXPECT_FALSE(slow_done.load()) << "the fast request waited for the slow one";
  // Joined before the last check so the slow answer has arrived and slow_done was set by its
  // handler.
  slow.join();
  EXPECT_TRUE(slow_done.load());
}

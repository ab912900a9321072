/*
 * Integration tests for the HTTP client, driving real loopback connections and checking how each
 * outcome is classified. Every request goes through `run`, which builds a fresh io_context and
 * client, spawns one client coroutine and blocks until it finishes. The targets are a scripted
 * `FakeServer` that records requests, a `TricklingServer` that drips its answer, and a port nobody
 * listens on. The tests cover failure kinds, time-outs that bound each wait rather than the whole
 * answer, redirects, header merging, body encoding and the blocking helper.
 */
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "devstack/fake_server.hpp"
#include "http/client.hpp"

using namespace vesk;
using namespace std::chrono_literals;
using devstack::FakeServer;
using devstack::Reply;
using http::ClientOptions;
using http::FailureKind;

namespace {

// Runs one client call to completion on a private io_context.
template <class F>
http::ClientResult run(ClientOptions options, F call) {
  boost::asio::io_context io;
  http::Client client(io.get_executor(), std::move(options));
  // `use_future` lets the synchronous test collect the coroutine's result. `io.run()` returns only
  // once the call and all its pending work are done, and `fut.get()` rethrows anything the
  // coroutine threw.
  auto fut = boost::asio::co_spawn(io, call(client), boost::asio::use_future);
  io.run();
  return fut.get();
}

ClientOptions with_timeout(std::chrono::milliseconds t) {
  ClientOptions o;
  o.timeout = t;
  return o;
}

// A peer that sends its answer one byte at a time, `gap` apart.
class TricklingServer {
 public:
  TricklingServer(std::string answer, std::chrono::milliseconds gap)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // The acceptor is already listening when the constructor ends, so `port()` is valid and a
    // client may connect before the thread reaches `accept`. The connection simply waits in the
    // backlog.
    thread_ = std::thread([this, answer = std::move(answer), gap] {
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      char buf[4096];
      boost::system::error_code ec;
      // A single `read_some` takes in the client's request before answering. Its error is not
      // checked, so the answer is sent either way.
      s.read_some(boost::asio::buffer(buf), ec);
      for (char c : answer) {
        boost::asio::write(s, boost::asio::buffer(&c, 1), ec);
        // Stops trickling as soon as a write fails, for example once the client has closed the
        // socket.
        if (ec) return;
        std::this_thread::sleep_for(gap);
      }
    });
  }
  // `join` blocks until the thread has accepted and served one connection, so each instance must
  // be connected to exactly once.
  ~TricklingServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 asks the OS for a free ephemeral port, which this function only records.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

}  // namespace

TEST(Client, FailureKinds) {
  FakeServer fake;
  // The three-second delay is well past the 300 ms time-out used below, so the client gives up
  // first.
  fake.on("GET", "/stall", Reply{.status = 200, .body = "{}", .delay = 3s});
  fake.on("GET", "/drop", Reply{.drop = true});
  fake.on("GET", "/big", Reply{.status = 200, .body = std::string(4096, 'x')});

  auto refused =
      run(with_timeout(2s), [&](auto& c) { return c.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::connection);
  EXPECT_FALSE(refused.failure().message.empty());

  auto stalled = run(with_timeout(300ms), [&](auto& c) { return c.get(fake.url("/stall")); });
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.failure().kind, FailureKind::timeout);

  auto dropped = run(with_timeout(2s), [&](auto& c) { return c.get(fake.url("/drop")); });
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.failure().kind, FailureKind::other);

  auto capped_opts = with_timeout(2s);
  capped_opts.max_response_bytes = 1024;
  auto capped = run(capped_opts, [&](auto& c) { return c.get(fake.url("/big")); });
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.failure().kind, FailureKind::other);
  // The over-size failure must say, in its text, that the limit was hit.
  EXPECT_NE(capped.failure().message.find("límite"), std::string::npos);

  // An empty URL, a bare path, a non-HTTP scheme and a URL with no host all fail before any
  // connection, so they count as `other`, not `connection`.
  for (std::string bad : {"", "/auth.php", "ftp://127.0.0.1/x", "http://"}) {
    auto r = run(with_timeout(1s), [&](auto& c) { return c.get(bad); });
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.failure().kind, FailureKind::other) << bad;
  }
}

TEST(Client, TimeOutBoundsEachWaitNotTheWholeAnswer) {
  std::string body(12, 'z');
  // The Content-Length of 12 matches `body`, so the client reads the full answer and the test
  // passes only if no single 40 ms gap trips the time-out.
  TricklingServer slow("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n" + body, 40ms);
  // ~70 bytes at 40 ms each is far longer than the 500 ms per-wait time-out.
  auto r =
      run(with_timeout(500ms), [&](auto& c) { return c.get("http://127.0.0.1:" + std::to_string(slow.port()) + "/"); });
  ASSERT_TRUE(r.ok()) << r.failure().message;
  EXPECT_EQ(r->body, body);
}

TEST(Client, RedirectsChainsAndLoops) {
  FakeServer fake;
  // The chain runs POST /a, then a relative 302 carrying a query, then GET /b, then a 301 to an
  // absolute URL, then GET /c answering 200.
  fake.on("POST", "/a", Reply{.status = 302, .headers = {{"Location", "/b?x=1"}}});
  fake.on("GET", "/b", Reply{.status = 301, .headers = {{"Location", fake.url("/c")}}});
  fake.on("GET", "/c", Reply{.status = 200, .body = R"({"final": true})"});
  fake.on("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});

  auto follow = with_timeout(2s);
  follow.follow_redirects = true;
  auto r = run(follow, [&](auto& c) { return c.post_json(fake.url("/a"), http::Json{{"k", 1}}); });
  ASSERT_TRUE(r.ok()) << r.failure().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->reason, "OK");
  // `url` reports the address that finally answered, not the one asked for.
  EXPECT_EQ(r->url, fake.url("/c"));
  auto b = fake.requests_to("/b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].method, "GET");  // a 302 after POST goes on as GET
  EXPECT_EQ(b[0].query, (http::Params{{"x", "1"}}));

  // With default options the redirect is returned as-is, not followed.
  auto no_follow = run(with_timeout(2s), [&](auto& c) { return c.get(fake.url("/loop")); });
  ASSERT_TRUE(no_follow.ok());
  EXPECT_EQ(no_follow->status, 302u);

  // Clearing first means the count below includes only this run's hits on /loop.
  fake.clear_requests();
  auto loop = run(follow, [&](auto& c) { return c.get(fake.url("/loop")); });
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.failure().kind, FailureKind::other);
  EXPECT_EQ(fake.requests_to("/loop").size(), 21u);  // the first request and 20 redirects
}

TEST(Client, HeadersAndBodies) {
  FakeServer fake;
  fake.on("POST", "/form", Reply{.status = 201, .body = "{}"});
  ClientOptions o = with_timeout(2s);
  o.default_headers = {{"User-Agent", "Default-Agent"}, {"Accept", "application/json"}};
  auto r = run(o, [&](auto& c) {
    return c.post_form(fake.url("/form"), {{"email", "ana+1@x.com"}, {"nombre", "Ana & Co"}},
                       {{"User-Agent", "Override"}});
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 201u);
  auto got = fake.requests_to("/form").at(0);
  // Form encoding turns '+' into %2B, '@' into %40, spaces into '+' and '&' into %26, so `Ana &
  // Co` becomes `Ana+%26+Co`.
  EXPECT_EQ(got.body, "email=ana%2B1%40x.com&nombre=Ana+%26+Co");
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : got.headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::string();
  };
  // The per-call User-Agent replaces the default one, while the default Accept still goes out.
  EXPECT_EQ(header("User-Agent"), "Override");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");

  // A client with no default headers names no agent of its own (Google and report calls rely on it).
  auto plain = run(with_timeout(2s), [&](auto& c) { return c.post_json(fake.url("/form"), http::Json{{"a", 1}}); });
  ASSERT_TRUE(plain.ok());
  got = fake.requests_to("/form").at(1);
  // `header` captures `got` by reference, so after the reassignment above it reads the second
  // request.
  EXPECT_EQ(header("User-Agent"), "");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"a":1})");
}

TEST(Client, BlockingGetReportsStatusAndReason) {
  FakeServer fake;
  fake.on("GET", "/gone", Reply{.status = 405, .body = "no"});
  ClientOptions o = with_timeout(2s);
  // `fetch_blocking` runs the request without the caller supplying an io_context.
  auto r = http::fetch_blocking(fake.url("/gone"), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 405u);
  // A 405 is still a successful result: only transport problems make `ok()` false, and HTTP error
  // codes come back as data.
  EXPECT_EQ(r->reason, "Method Not Allowed");
}

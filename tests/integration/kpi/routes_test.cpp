#include "routers/kpi_routes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "devstack/fake_monitors.hpp"
#include "devstack/service_thread.hpp"
#include "support/test_http.hpp"

namespace vesk::routers {
namespace {

using namespace std::chrono_literals;
using devstack::FakeMonitors;
using http::Json;

// A session cookie plus a JSON content type, sent by default by every helper below.
const http::Params kSignedIn = {{"Cookie", "session=abc"}, {"Content-Type", "application/json"}};

// Stands in for auth_user: a session cookie is enough here; the refusal is the real one.
http::Guard test_guard() {
  // Any value of the cookie is accepted; only its absence is refused.
  return [](http::Request& request) -> boost::asio::awaitable<void> {
    if (!request.cookie("session")) throw http::HttpError(401, "No autenticado");
    co_return;
  };
}

class KpiRoutes : public ::testing::Test {
 protected:
  // monitors is declared before app, so the fakes exist before the server starts. Members are
  // destroyed in reverse order, so the server stops before the fakes go away.
  KpiRoutes() {
    auto api = std::make_shared<http::Router>("/api");
    // Short enough to wait out the stalled monitor, long enough for a sanitizer build.
    add_kpi_routes(*api, test_guard(), {.scrape_timeout = 1000ms, .debug_timeout = 1000ms});
    app = std::make_unique<devstack::ServiceThread>(api);
  }

  // Sends the body as a raw string, so tests can post malformed JSON.
  testing::RawResponse scrape(const std::string& body, const http::Params& headers = kSignedIn) {
    return testing::send(app->port(), http::Verb::post, "/api/scrape-kpis", headers, body);
  }
  testing::RawResponse scrape_urls(const std::vector<std::string>& urls) { return scrape(Json{{"urls", urls}}.dump()); }
  testing::RawResponse debug(const std::string& url, const http::Params& headers = kSignedIn) {
    // The monitor URL is percent-encoded into the query so its own "?" and "&" survive.
    return testing::get(app->port(), "/api/debug-scrape?url=" + http::url_encode(url), headers);
  }

  FakeMonitors monitors{30s, 3 * kpi::kMaxMonitorAnswerBytes};
  std::unique_ptr<devstack::ServiceThread> app;
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST_F(KpiRoutes, RefusedWithoutSessionAndNothingIsFetched) {
  const std::string url = monitors.url(FakeMonitors::kValuePage);
  // Both requests lack the cookie. The empty request log afterwards proves the guard refused
  // before any monitor was fetched.
  for (const auto& response : {scrape(Json{{"urls", {url}}}.dump(), {}), debug(url, {})}) {
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.json(), Json::parse(R"({"detail": "No autenticado"})"));
  }
  EXPECT_TRUE(monitors.server().requests().empty());
}

TEST_F(KpiRoutes, OneResultPerUrlInRequestOrder) {
  // The oversized answer comes from a host of its own, so building it does not hold up the others.
  FakeMonitors huge_host{30s, 3 * kpi::kMaxMonitorAnswerBytes};
  const std::vector<std::string> urls = {
      monitors.url(FakeMonitors::kSlow),
      monitors.url(FakeMonitors::kValuePage),
      monitors.url(FakeMonitors::kSpaPage),
      monitors.url(FakeMonitors::kFlatJson),
      monitors.refused_url(),
      huge_host.url(FakeMonitors::kOversized),
  };
  const auto response = scrape_urls(urls);
  ASSERT_EQ(response.status, 200);
  Json answer = response.json();
  // Keys follow the request order even though the slow monitor finishes last, after the route's
  // 1000 ms timeout.
  ASSERT_EQ(keys(answer), urls) << response.body;
  EXPECT_EQ(answer[urls[0]], Json::parse(R"({"ok": false, "error": "timeout"})"));
  EXPECT_EQ(answer[urls[1]].value("cpu", Json()), 12) << answer[urls[1]];
  EXPECT_EQ(answer[urls[2]].value("level", Json()), "danger") << answer[urls[2]];
  EXPECT_TRUE(answer[urls[2]].contains("servers_detail"));
  EXPECT_EQ(answer[urls[3]].value("disk", Json()), 40) << answer[urls[3]];
  EXPECT_EQ(answer[urls[4]]["ok"], false);
  EXPECT_EQ(answer[urls[5]]["ok"], false);  // past the answer cap: its own failure, nobody else's
}

TEST_F(KpiRoutes, AtMostTwentyUrls) {
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) urls.push_back(monitors.url(FakeMonitors::kValuePage) + "?n=" + std::to_string(i));
  Json answer = scrape_urls(urls).json();
  // Twenty-five distinct URLs, made unique by "?n=". Only the first twenty are answered, and only
  // twenty requests reach the fake.
  EXPECT_EQ(keys(answer), std::vector<std::string>(urls.begin(), urls.begin() + 20));
  EXPECT_EQ(monitors.server().requests().size(), 20u);
}

TEST_F(KpiRoutes, ARepeatedUrlIsFetchedEachTimeAndAnsweredOnce) {
  const std::string a = monitors.url(FakeMonitors::kValuePage), b = monitors.url(FakeMonitors::kFlatJson);
  // The repeated URL keeps its first position and gets one key, yet it is fetched twice.
  Json answer = scrape_urls({a, b, a}).json();
  EXPECT_EQ(keys(answer), (std::vector<std::string>{a, b}));
  EXPECT_EQ(answer[a]["cpu"], 12);
  EXPECT_EQ(monitors.server().requests_to(FakeMonitors::kValuePage).size(), 2u);
}

TEST_F(KpiRoutes, NothingToCollectAnswersAnEmptyObject) {
  // An empty object, an empty list and a body without "urls" all answer 200 with an empty object.
  for (const char* body : {"{}", R"({"urls": []})", R"({"other": 1})"}) {
    const auto response = scrape(body);
    EXPECT_EQ(response.status, 200) << body;
    EXPECT_EQ(response.json(), Json::object()) << body;
  }
}

TEST_F(KpiRoutes, UnreadableBodiesAreInternalErrors) {
  // A missing body, non-JSON text, a top-level array, a string "urls" and non-string entries all
  // fail with 500, not 4xx, and nothing is fetched.
  for (const char* body : {"", "not json", "[\"http://127.0.0.1/\"]", R"({"urls": "http://x"})", R"({"urls": [5]})"}) {
    EXPECT_EQ(scrape(body).status, 500) << body;
  }
  EXPECT_TRUE(monitors.server().requests().empty());
}

TEST_F(KpiRoutes, UrlsAreCollectedAtTheSameTime) {
  // The first monitor answers only once the second has been asked; one after the other,
  // it would give up waiting and answer 2% instead of 1%.
  devstack::FakeServer second;
  std::mutex mutex;
  std::condition_variable asked;
  bool second_asked = false;
  // The flag is set under the mutex before notifying, so the first monitor's waiting predicate
  // cannot miss it.
  second.on("GET", "/m", [&](const devstack::RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      second_asked = true;
    }
    asked.notify_all();
    devstack::Reply r;
    r.body = devstack::value_block_page({"5%"});
    r.content_type = "text/html";
    return r;
  });
  devstack::FakeServer first;
  first.on("GET", "/m", [&](const devstack::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // Waits up to 5 s for the second monitor to be asked. Only parallel collection sets the flag
    // in time, giving the 1% answer.
    const bool together = asked.wait_for(lock, 5s, [&] { return second_asked; });
    devstack::Reply r;
    r.body = devstack::value_block_page({together ? "1%" : "2%"});
    r.content_type = "text/html";
    return r;
  });
  // The route's own time-out is short here; give these two monitors the usual one.
  auto api = std::make_shared<http::Router>("/api");
  // Default options here, so the route's timeout is not the fixture's 1000 ms.
  add_kpi_routes(*api, test_guard());
  devstack::ServiceThread patient(api);
  const auto response = testing::send(patient.port(), http::Verb::post, "/api/scrape-kpis", kSignedIn,
                                      Json{{"urls", {first.url("/m"), second.url("/m")}}}.dump());
  Json answer = response.json();
  EXPECT_EQ(answer[first.url("/m")]["cpu"], 1);
  EXPECT_EQ(answer[second.url("/m")]["cpu"], 5);
}

TEST_F(KpiRoutes, DebugScrapeDescribesThePage) {
  const auto response = debug(monitors.url(FakeMonitors::kValuePage));
  ASSERT_EQ(response.status, 200);
  Json answer = response.json();
  // The debug answer has these six keys in this order. sv_kpi_val_raw holds the blocks' raw texts
  // and parsed holds what the page reader made of them.
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"http_status", "html_length", "html_head", "has_recursos_section",
                                                    "sv_kpi_val_raw", "parsed"}));
  EXPECT_EQ(answer["http_status"], 200);
  EXPECT_EQ(answer["has_recursos_section"], true);
  EXPECT_EQ(answer["sv_kpi_val_raw"], Json::parse(R"(["12%", "34%", "56%"])"));
  EXPECT_EQ(answer["parsed"]["docker_activos"], 3);
}

TEST_F(KpiRoutes, DebugScrapeReadsEveryAnswerAsAPage) {
  // JSON is not read as JSON; inner-element blocks are read, no fallback is tried.
  EXPECT_EQ(debug(monitors.url(FakeMonitors::kServersJson)).json()["parsed"],
            Json::parse(R"({"ok": false, "error": "no_kpis_found"})"));
  devstack::Reply inner;
  inner.body = "<span class=sv-kpi-val><b>45</b>%</span>";
  inner.content_type = "text/html";
  monitors.server().on("GET", "/inner", inner);
  // Unlike the fallback path in collection, a value inside a child element is read here.
  EXPECT_EQ(debug(monitors.url("/inner")).json()["parsed"]["cpu"], 45);

  // The redirect is followed. http_status is the status of the final answer and parsed is read
  // from the page it leads to. The request count confirms no candidates were tried.
  Json redirected = debug(monitors.url(FakeMonitors::kRedirect)).json();
  EXPECT_EQ(redirected["http_status"], 200);
  EXPECT_EQ(redirected["parsed"]["cpu"], 12);
  EXPECT_EQ(monitors.server().requests().size(), 3u);
}

// A failure answers 500 with a lone "error" key. The message still contains the address, so it is
// not cut down to the scrape's error length.
TEST_F(KpiRoutes, DebugScrapeFailuresAnswer500WithTheWholeMessage) {
  const auto refused = debug(monitors.refused_url());
  EXPECT_EQ(refused.status, 500);
  Json body = refused.json();
  EXPECT_EQ(keys(body), std::vector<std::string>{"error"});
  EXPECT_NE(body["error"].get<std::string>().find("127.0.0.1"), std::string::npos);

  EXPECT_EQ(debug(monitors.url(FakeMonitors::kSlow)).status, 500);
}

TEST_F(KpiRoutes, DebugScrapeNeedsItsUrl) {
  // Without the url query parameter the route answers 422 and fetches nothing.
  const auto response = testing::get(app->port(), "/api/debug-scrape", kSignedIn);
  EXPECT_EQ(response.status, 422);
  EXPECT_TRUE(monitors.server().requests().empty());
}

}  // namespace
}  // namespace vesk::routers

/*
 * Tests _fetch_one_kpi, the step that collects one URL, against fake monitor servers. The checks
 * cover how an answer is routed by content type to the JSON extractor or the page reader, how a
 * page without figures falls back to candidate endpoints on the requested URL's host, and which
 * failures end collection at once. Each test checks both the KpiResult and the exact paths the
 * fake recorded, so the number and order of requests are part of the contract. collect runs every
 * fetch to completion on its own event loop.
 */
#include "kpi/collector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "devstack/fake_monitors.hpp"
#include "kpi/text.hpp"

namespace vesk::kpi {
namespace {

using namespace std::chrono_literals;
using devstack::FakeMonitors;
using devstack::Reply;

// Canned fake answer; the status defaults to 200.
Reply answer(std::string body, std::string content_type, unsigned status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Runs one collection on a private event loop, as a scrape request would.
KpiResult collect(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  // The client's timeout comes from the caller, so a test can shorten it. io.run returns once the
  // spawned coroutine finishes. get() then yields the result, or rethrows if the coroutine threw.
  boost::asio::io_context io;
  http::Client client(io.get_executor(), monitor_client_options(timeout));
  auto result = boost::asio::co_spawn(io, _fetch_one_kpi(client, url), boost::asio::use_future);
  io.run();
  return result.get();
}

// Only paths are compared, so a query such as "?x=1" does not show up in these lists.
std::vector<std::string> paths_requested(const devstack::FakeServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  return paths;
}

// Tests compare this key order, so it reflects the order in which the debug record was built.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class Collector : public ::testing::Test {
 protected:
  // The second argument is three times the collector's answer cap.
  FakeMonitors monitors{30s, 3 * kMaxMonitorAnswerBytes};
  devstack::FakeServer& fake = monitors.server();
};

// The content type is matched case-insensitively and with parameters. A JSON object without
// figures ends in json_no_metrics, and the path list shows no fallback request followed it.
TEST_F(Collector, JsonAnswersGoToTheJsonExtractorAndEndThere) {
  fake.on("GET", "/status-only", answer(R"({"status": "up"})", "application/json"));
  fake.on("GET", "/charset",
          answer(devstack::servers_document({{"a", 10, 1, 2, "3%"}}), "Application/JSON; charset=utf-8"));

  const KpiResult servers = collect(fake.url("/charset"));
  ASSERT_TRUE(servers.ok);
  ASSERT_TRUE(servers.servers_detail);
  EXPECT_EQ(servers.figures.ram, 50);
  EXPECT_EQ(collect(fake.url("/status-only")).to_json(), Json::parse(R"({"ok": false, "error": "json_no_metrics"})"));
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/charset", "/status-only"}));
}

// An array, unparsable JSON, or JSON served as text/plain is read as a page. The first two contain
// a value block and yield a figure. The third has none and fails with a debug record that opens
// with html_len and closes with html_head.
TEST_F(Collector, JsonThatIsNoObjectIsReadAsAPage) {
  fake.on("GET", "/list", answer(R"(["<span class=sv-kpi-val>7%</span>"])", "application/json"));
  fake.on("GET", "/broken", answer("<span class=sv-kpi-val>8%</span> {", "application/json"));
  fake.on("GET", "/plain", answer(R"({"cpu": 5})", "text/plain"));

  EXPECT_EQ(collect(fake.url("/list")).figures.cpu, 7);
  EXPECT_EQ(collect(fake.url("/broken")).figures.cpu, 8);
  const KpiResult plain = collect(fake.url("/plain"));
  EXPECT_EQ(plain.error, "no_kpis_found");
  ASSERT_TRUE(plain.debug);
  EXPECT_EQ(keys(*plain.debug).front(), "html_len");
  EXPECT_EQ(keys(*plain.debug).back(), "html_head");
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/list", "/broken", "/plain"}));
}

// A page whose blocks all read needs exactly one request and yields the whole result.
TEST_F(Collector, AReadablePageIsTheResult) {
  const KpiResult r = collect(monitors.url(FakeMonitors::kValuePage));
  EXPECT_EQ(r.to_json(), Json::parse(R"({"ok": true, "cpu": 12, "ram": 34, "disk": 56, "max": 56, "level": "ok",
                                        "docker_activos": 3})"));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// /ui yields no figures, so candidates are tried. The first, /api/metrics, answers, so no debug
// record is attached and no further request is made.
TEST_F(Collector, SpaPageIsReadThroughItsMetricsEndpoint) {
  const KpiResult r = collect(monitors.url(FakeMonitors::kSpaPage));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.servers_detail);
  EXPECT_FALSE(r.debug);
  EXPECT_EQ(r.figures.cpu, 91.5);
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/ui", "/api/metrics"}));
}

// The only block's value sits inside a child element. Here that counts as an empty block, which
// triggers the fallback. Every candidate then fails, so the error names the fallback.
TEST_F(Collector, EmptyBlocksTryEveryEndpointInOrder) {
  devstack::FakeServer bare;  // no working endpoint at all
  bare.on("GET", "/ui", answer("<span class=sv-kpi-val><b>45</b>%</span>", "text/html"));
  const KpiResult r = collect(bare.url("/ui"));
  EXPECT_EQ(r.error, "spa_no_api_found");
  ASSERT_TRUE(r.debug);
  EXPECT_EQ((*r.debug)["kpi_blocks_empty"], true);
  EXPECT_EQ((*r.debug)["spa_detected"], false);
  EXPECT_EQ(keys(*r.debug), (std::vector<std::string>{"html_len", "html_head", "spa_detected", "kpi_blocks_empty",
                                                      "sv_kpi_val_raw", "has_recursos_section"}));
  // Every candidate answered the fake's 404 JSON, a failure; all were tried, in order.
  EXPECT_EQ(paths_requested(bare), (std::vector<std::string>{"/ui", "/api/metrics", "/api/stats", "/api/system",
                                                             "/health", "/metrics", "/status"}));
}

// A 404 candidate is skipped even though its body is a page. The first JSON candidate that reads
// wins and ends the search. A missing docker count comes out as null.
TEST_F(Collector, AFailingCandidateIsSkipped) {
  fake.on("GET", "/ui", answer(devstack::spa_page(), "text/html"));
  fake.on("GET", "/api/metrics", answer("<html>Not here</html>", "text/html", 404));
  fake.on("GET", "/api/stats", answer(devstack::flat_document(1, 2, 3), "application/json"));
  const KpiResult r = collect(fake.url("/ui"));
  EXPECT_EQ(r.to_json(), Json::parse(R"({"ok": true, "cpu": 1, "ram": 2, "disk": 3, "max": 3, "level": "ok",
                                        "docker_activos": null})"));
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/ui", "/api/metrics", "/api/stats"}));
}

// The requested path is itself a candidate, so it is left out of the fallback. That gives six
// requests: /status once plus the five other candidates. An empty JSON object at /api/metrics
// counts as a failure.
TEST_F(Collector, TheRequestedUrlIsNotTriedAgainAsACandidate) {
  fake.on("GET", "/status", answer(devstack::spa_page(), "text/html"));
  fake.on("GET", "/api/metrics", answer("{}", "application/json"));
  const KpiResult r = collect(fake.url("/status"));
  EXPECT_EQ(r.error, "spa_no_api_found");
  EXPECT_EQ(fake.requests_to("/status").size(), 1u);
  EXPECT_EQ(fake.requests().size(), 6u);
}

// The redirect is followed for the page itself. Candidates are built from the first host, so only
// /app reaches the other server.
TEST_F(Collector, CandidatesComeFromTheRequestedUrlNotTheRedirect) {
  devstack::FakeServer& other = monitors.other();
  other.on("GET", "/app", answer(devstack::spa_page(), "text/html"));
  Reply redirect = answer("", "text/html", 302);
  redirect.headers.emplace_back("Location", other.url("/app"));
  fake.on("GET", "/go", redirect);

  const KpiResult r = collect(fake.url("/go?x=1"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.figures.cpu, 91.5);  // the first host's /api/metrics
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/go", "/api/metrics"}));
  EXPECT_EQ(paths_requested(other), (std::vector<std::string>{"/app"}));
}

// A timeout reports exactly "timeout", while other failures carry a message capped at kErrorChars
// characters (counted by char_count). None of them is followed by candidates. The refused URL and
// the invalid one never reach the fake, so only two paths are recorded.
TEST_F(Collector, RequestFailuresAreFinal) {
  const KpiResult slow = collect(monitors.url(FakeMonitors::kSlow), 300ms);
  EXPECT_EQ(slow.to_json(), Json::parse(R"({"ok": false, "error": "timeout"})"));

  const KpiResult refused = collect(monitors.refused_url());
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_NE(refused.error, "timeout");
  EXPECT_LE(char_count(refused.error), kErrorChars);

  const KpiResult huge = collect(monitors.url(FakeMonitors::kOversized));
  EXPECT_FALSE(huge.ok);
  EXPECT_LE(char_count(huge.error), kErrorChars);

  const KpiResult invalid = collect("no es una url");
  EXPECT_FALSE(invalid.ok);
  EXPECT_LE(char_count(invalid.error), kErrorChars);

  // No fallback after any of them.
  EXPECT_EQ(paths_requested(fake), (std::vector<std::string>{"/slow", "/huge"}));
}

// On this path the record has the same six keys in a different order from the fallback case above,
// with has_recursos_section second and html_head last. The order shows which path built it.
TEST_F(Collector, APageWithoutMarkersOrFiguresFailsWithItsRecord) {
  fake.on("GET", "/empty", answer("<html><body>Recursos del sistema: sin datos</body></html>", "text/html"));
  const KpiResult r = collect(fake.url("/empty"));
  EXPECT_EQ(r.error, "no_kpis_found");
  ASSERT_TRUE(r.debug);
  EXPECT_EQ(keys(*r.debug), (std::vector<std::string>{"html_len", "has_recursos_section", "spa_detected",
                                                      "kpi_blocks_empty", "sv_kpi_val_raw", "html_head"}));
  EXPECT_EQ((*r.debug)["has_recursos_section"], true);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Collector, BodiesAreDecodedByTheirCharset) {
  // "Espa\xF1a" in ISO-8859-1, then a block; the record's head shows the decoded text.
  fake.on("GET", "/latin",
          answer("<p>Espa\xF1"
                 "a</p><span class=sv-kpi-val>\xA0"
                 "9%</span>",
                 "text/html; charset=ISO-8859-1"));
  // With no declared charset, the lone high byte shows up in html_head as a two-byte sequence, so
  // an undeclared body is still converted before it is recorded.
  fake.on("GET", "/raw", answer("<p>\xF1</p>", "text/html"));
  // The declared charset is honoured, and the extra byte before the digit does not stop the figure
  // from being read.
  EXPECT_EQ(collect(fake.url("/latin")).figures.cpu, 9);
  const KpiResult raw = collect(fake.url("/raw"));
  ASSERT_TRUE(raw.debug);
  EXPECT_EQ((*raw.debug)["html_head"], "<p>\xC3\xB1</p>");
}

}  // namespace
}  // namespace vesk::kpi

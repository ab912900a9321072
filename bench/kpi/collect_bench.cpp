// POST /api/scrape-kpis with 20 URLs against 20 loopback monitors.
//  1. Each monitor delays its answer: the whole request should take about one delay,
//     not twenty (target: at most 1.1 times the delay).
//  2. No delay: scrape requests per second beside `curl --parallel` fetching the same
//     20 URLs in one process.
//   kpi_collect_bench [--delay-ms 200] [--requests 10] [--seconds 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "devstack/fake_monitors.hpp"
#include "devstack/service_thread.hpp"
#include "routers/kpi_routes.hpp"

namespace {

using namespace vesk;
using clock_type = std::chrono::steady_clock;
// Number of monitors and of URLs in every scrape request; the curl command below also allows 20
// parallel transfers, so both sides do the same work.
constexpr int kMonitors = 20;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Owns the fake monitors, their URLs in creation order and the service thread that hosts the KPI
// routes. Members are destroyed in reverse order, so the app stops before the monitors do.
struct Bench {
  std::vector<std::unique_ptr<devstack::FakeServer>> monitors;
  std::vector<std::string> urls;
  std::unique_ptr<devstack::ServiceThread> app;

  // Every monitor answers GET /monitor with the same HTML page after waiting `delay`, so fetching
  // the URLs one after another would take about twenty delays.
  explicit Bench(std::chrono::milliseconds delay) {
    devstack::Reply page;
    page.body = devstack::value_block_page({"12%", "34%", "56%"}, "<p>3 activos</p>");
    page.content_type = "text/html; charset=utf-8";
    page.delay = delay;
    for (int i = 0; i < kMonitors; ++i) {
      monitors.push_back(std::make_unique<devstack::FakeServer>());
      monitors.back()->on("GET", "/monitor", page);
      urls.push_back(monitors.back()->url("/monitor"));
    }
    auto api = std::make_shared<http::Router>("/api");
    // The callback handed to the KPI routes completes at once and does nothing with the request.
    routers::add_kpi_routes(*api, [](http::Request&) -> boost::asio::awaitable<void> { co_return; });
    app = std::make_unique<devstack::ServiceThread>(api);
  }

  // One scrape request; the time it took, or a negative number when an answer was wrong.
  double scrape_once() {
    // A fresh event loop and client for each call, so each measurement starts with no pending work
    // from an earlier one.
    boost::asio::io_context io;
    http::Client client(io.get_executor());
    const http::Json body = {{"urls", urls}};
    const auto start = clock_type::now();
    auto future =
        boost::asio::co_spawn(io, client.post_json(app->url("/api/scrape-kpis"), body), boost::asio::use_future);
    // run() returns once the spawned post has finished and no work is left, so the future is ready
    // when it is read below.
    io.run();
    // The time is taken before the reply is parsed, so checking the JSON is not counted.
    const double took = seconds_since(start);
    const http::ClientResult result = future.get();
    if (!result.ok() || result->status != 200) return -1;
    const auto answer = http::Json::parse(result->body);
    // The answer must have one entry per requested URL, and each entry must have ok set to true;
    // anything else counts as a wrong answer.
    if (answer.size() != urls.size()) return -1;
    for (const auto& [url, kpi] : answer.items())
      if (kpi["ok"] != true) return -1;
    return took;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the element at size/2 after sorting. For 10 times that is the sixth smallest, the upper
  // of the two middle values.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = 200, requests = 10;
  double seconds = 5;
  // Flags are read in pairs, so a last flag with no value is ignored, and a non-numeric value
  // becomes 0 through atoi.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms") delay_ms = std::atoi(argv[i + 1]);
    if (arg == "--requests") requests = std::atoi(argv[i + 1]);
    if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
  }

  {
    Bench bench{std::chrono::milliseconds(delay_ms)};
    bench.scrape_once();  // warm up connections' first use, page tables, JIT
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
      const double t = bench.scrape_once();
      if (t < 0) {
        std::cerr << "a scrape answer was wrong\n";
        return 1;
      }
      times.push_back(t);
    }
    // For example, a 210 ms median with --delay-ms 200 prints 1.05x, which is inside the 1.10x
    // target.
    const double m = median(times);
    std::printf(
        "delayed monitors: %d URLs, each monitor %d ms: median %.1f ms, min %.1f ms, max %.1f ms "
        "(%.2fx one delay; target <= 1.10x)\n",
        kMonitors, delay_ms, m * 1e3, *std::min_element(times.begin(), times.end()) * 1e3,
        *std::max_element(times.begin(), times.end()) * 1e3, m / (delay_ms / 1e3));
  }

  {
    Bench bench{std::chrono::milliseconds(0)};
    bench.scrape_once();
    int done = 0;
    auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
      if (bench.scrape_once() < 0) {
        std::cerr << "a scrape answer was wrong\n";
        return 1;
      }
      ++done;
    }
    // The elapsed time is read after the loop, so it is at least `seconds` and includes the
    // overrun of the last request.
    const double ours = done / seconds_since(start);

    std::string command = "curl -s --parallel --parallel-max 20";
    for (const auto& url : bench.urls) command += " " + url;
    // curl's output is discarded; only its exit status is checked, and any non-zero status ends
    // the benchmark.
    command += " > /dev/null 2>&1";
    int curl_runs = 0;
    start = clock_type::now();
    while (seconds_since(start) < seconds) {
      if (std::system(command.c_str()) != 0) {
        std::cerr << "curl failed\n";
        return 1;
      }
      ++curl_runs;
    }
    const double curl = curl_runs / seconds_since(start);
    std::printf(
        "no delay: scrape requests %.1f/s (20 monitors each), curl --parallel runs %.1f/s (20 URLs each); "
        "ratio %.2fx\n",
        ours, curl, ours / curl);
  }
  return 0;
}

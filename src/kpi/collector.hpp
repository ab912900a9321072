#pragma once
// Collection of one monitor URL: fetch it, read JSON or HTML, and when the page is a
// single-page application that the server cannot read, try the monitor's JSON endpoints.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "kpi/result.hpp"

namespace vesk::kpi {

// Fallback endpoints, tried in this order on the requested URL's scheme and authority.
inline constexpr std::array<std::string_view, 6> KPI_API_SUFFIXES = {"/api/metrics", "/api/stats", "/api/system",
                                                                     "/health",      "/metrics",   "/status"};

// Per-phase time-outs of the two scrape routes.
inline constexpr std::chrono::milliseconds kScrapeTimeout{12000};
inline constexpr std::chrono::milliseconds kDebugScrapeTimeout{10000};
// Monitor answers are a few kilobytes; anything past this is refused rather than held
// twenty times over in memory.
inline constexpr std::size_t kMaxMonitorAnswerBytes = 8 * 1024 * 1024;
// Failure messages of requests are cut to this many characters.
inline constexpr std::size_t kErrorChars = 80;

// Options of a client that reads monitors: redirects followed, no headers of our own.
http::ClientOptions monitor_client_options(std::chrono::milliseconds timeout);

// The state of one collection.
struct Collection {
  http::Client& client;
  std::string url;            // the requested URL, as sent
  std::optional<Json> debug;  // set at most once, by the requested URL's attempt
};

// One attempt. Nothing when the requested URL's page looks like a single-page application
// (its debug record is then in the collection); a KPI result otherwise.
boost::asio::awaitable<std::optional<KpiResult>> _try_url(Collection& collection, const std::string& url_to_try);

// Collects one URL; never fails: every failure ends in a KPI result.
boost::asio::awaitable<KpiResult> _fetch_one_kpi(http::Client& client, std::string url);

// Collects every URL at once on the calling coroutine's executor (which must run on one
// thread, as the server's event loop does) and gives the results in the order of the URLs.
boost::asio::awaitable<std::vector<KpiResult>> collect_all(http::Client& client, const std::vector<std::string>& urls);

// The page text of an answer: its bytes decoded by its Content-Type.
std::string page_text(const http::ClientResponse& response);

}  // namespace vesk::kpi

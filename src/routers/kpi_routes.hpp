#pragma once
// The two KPI routes of the API group: POST /scrape-kpis and GET /debug-scrape.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "kpi/collector.hpp"

namespace vesk::routers {

struct KpiRouteOptions {
  std::chrono::milliseconds scrape_timeout = kpi::kScrapeTimeout;
  std::chrono::milliseconds debug_timeout = kpi::kDebugScrapeTimeout;
};

// At most this many URLs of one scrape request are collected; the rest are ignored.
inline constexpr std::size_t kMaxScrapeUrls = 20;

// Registers GET "/debug-scrape" (query "url" required) and POST "/scrape-kpis" on the
// API group, each behind the given guard.
void add_kpi_routes(http::Router& api, http::Guard auth_user, KpiRouteOptions options = {});

boost::asio::awaitable<http::Response> scrape_kpis(http::Request& request, KpiRouteOptions options);
boost::asio::awaitable<http::Response> debug_scrape(http::Request& request, KpiRouteOptions options);

}  // namespace vesk::routers

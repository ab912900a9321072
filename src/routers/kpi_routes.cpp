/*
 * Serves the two KPI endpoints as coroutines. scrape_kpis reads a JSON list of URLs, has
 * kpi::collect_all fetch them through one client, and answers an object keyed by URL. debug_scrape
 * fetches a single URL and returns a diagnostic of its status and page text. add_kpi_routes
 * registers both behind the same guard, each handler holding its own copy of the timeout options.
 */
#include "routers/kpi_routes.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"
#include "kpi/inspect.hpp"
#include "kpi/text.hpp"

namespace vesk::routers {

namespace asio = boost::asio;
using http::Json;

namespace {

// The URLs to collect: the first entries of "urls". A body of another shape is a broken
// page script, answered like an unreadable body (the framework's internal error).
std::vector<std::string> requested_urls(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("scrape-kpis: el cuerpo no es un objeto JSON");
  std::vector<std::string> urls;
  const auto it = body.find("urls");
  // A missing "urls" member is no error; it yields an empty list and so an empty answer.
  if (it == body.end()) return urls;
  if (!it->is_array()) throw std::invalid_argument("scrape-kpis: \"urls\" no es una lista");
  for (const Json& entry : *it) {
    // The cap is checked before an entry's type, so entries past the first kMaxScrapeUrls are
    // never inspected.
    if (urls.size() == kMaxScrapeUrls) break;
    if (!entry.is_string()) throw std::invalid_argument("scrape-kpis: una URL no es un texto");
    urls.push_back(entry.get<std::string>());
  }
  return urls;
}

http::Response error_answer(std::string_view message) {
  return http::Response::json(Json{{"error", kpi::repair_utf8(message)}}, 500);
}

}  // namespace

asio::awaitable<http::Response> scrape_kpis(http::Request& request, KpiRouteOptions options) {
  const std::vector<std::string> urls = requested_urls(request.json());
  // With nothing to fetch, the answer is {} and no client is built.
  if (urls.empty()) co_return http::Response::json(Json::object());

  http::Client client(co_await asio::this_coro::executor, kpi::monitor_client_options(options.scrape_timeout));
  const std::vector<kpi::KpiResult> results = co_await kpi::collect_all(client, urls);

  // One member per URL at its first place; a repeated URL keeps its last result.
  Json answer = Json::object();
  // results is indexed in step with urls, so collect_all must return one result per URL in the
  // same order.
  for (std::size_t i = 0; i < urls.size(); ++i) answer[urls[i]] = results[i].to_json();
  co_return http::Response::json(answer);
}

asio::awaitable<http::Response> debug_scrape(http::Request& request, KpiRouteOptions options) {
  const std::string url = request.query("url").value_or("");
  try {
    http::Client client(co_await asio::this_coro::executor, kpi::monitor_client_options(options.debug_timeout));
    const http::ClientResult fetched = co_await client.get(url);
    // A failed fetch and a thrown exception both become a 500 with an "error" message, passed
    // through repair_utf8 before it enters the JSON.
    if (!fetched.ok()) co_return error_answer(fetched.failure().message);
    const http::ClientResponse& response = fetched.response();
    co_return http::Response::json(kpi::diagnostic_answer(response.status, kpi::page_text(response)));
  } catch (const std::exception& e) {
    co_return error_answer(e.what());
  }
}

void add_kpi_routes(http::Router& api, http::Guard auth_user, KpiRouteOptions options) {
  api.get("/debug-scrape", [options](http::Request& req) { return debug_scrape(req, options); },
          {.guard = auth_user, .required_query = {"url"}});
  api.post("/scrape-kpis", [options](http::Request& req) { return scrape_kpis(req, options); },
           {.guard = std::move(auth_user), .required_query = {}});
}

}  // namespace vesk::routers

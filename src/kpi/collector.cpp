#include "kpi/collector.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kpi/html_extract.hpp"
#include "kpi/inspect.hpp"
#include "kpi/json_extract.hpp"
#include "kpi/text.hpp"

namespace vesk::kpi {

namespace asio = boost::asio;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

KpiResult request_failure(const http::ClientFailure& failure) {
  if (failure.kind == http::FailureKind::timeout) return KpiResult::failure("timeout");
  const std::string message = repair_utf8(failure.message);
  return KpiResult::failure(std::string(first_chars(message, kErrorChars)));
}

}  // namespace

http::ClientOptions monitor_client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.follow_redirects = true;
  options.max_response_bytes = kMaxMonitorAnswerBytes;
  return options;
}

std::string page_text(const http::ClientResponse& response) {
  return decode_body(response.body, response.header("Content-Type").value_or(""));
}

asio::awaitable<std::optional<KpiResult>> _try_url(Collection& collection, const std::string& url_to_try) {
  const http::ClientResult fetched = co_await collection.client.get(url_to_try);
  if (!fetched.ok()) co_return request_failure(fetched.failure());
  const http::ClientResponse& response = fetched.response();

  // The status is not looked at: a 404 page is read like any other.
  const std::string content_type = lower_ascii(response.header("Content-Type").value_or(""));
  if (content_type.find("application/json") != std::string::npos) {
    if (auto document = parse_monitor_json(response.body)) {
      if (auto result = _parse_json_kpis(*document)) co_return result;
    }
    // Not JSON after all, or not an object: read it as a page.
  }

  const std::string page = page_text(response);
  if ((kpi_blocks_empty(page) || spa_markers(page)) && url_to_try == collection.url) {
    collection.debug = debug_record(page, DebugForm::turned_away);
    co_return std::nullopt;
  }
  KpiResult result = _parse_kpis(page);
  if (!result.ok) result.debug = debug_record(page, DebugForm::failed_html);
  co_return result;
}

asio::awaitable<KpiResult> _fetch_one_kpi(http::Client& client, std::string url) {
  try {
    Collection collection{client, url, std::nullopt};
    if (auto result = co_await _try_url(collection, url)) co_return std::move(*result);

    // The requested page is filled in by a browser; ask the monitor's own endpoints,
    // on the requested URL's host even when its answer came from a redirect.
    const std::string base = _base_url(url);
    for (std::string_view suffix : KPI_API_SUFFIXES) {
      const std::string candidate = base + std::string(suffix);
      if (candidate == url) continue;
      auto result = co_await _try_url(collection, candidate);
      if (result && result->ok) co_return std::move(*result);
    }
    KpiResult failure = KpiResult::failure("spa_no_api_found");
    failure.debug = std::move(collection.debug);
    co_return failure;
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; it stays this URL's own failure.
    co_return KpiResult::failure(std::string(first_chars(repair_utf8(e.what()), kErrorChars)));
  }
}

asio::awaitable<std::vector<KpiResult>> collect_all(http::Client& client, const std::vector<std::string>& urls) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<KpiResult> results(urls.size());
  if (urls.empty()) co_return results;

  // Every task and its completion run on this one-threaded executor, so the counter
  // needs no lock; the timer only wakes us when the last task has ended.
  std::size_t pending = urls.size();
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    asio::co_spawn(executor, _fetch_one_kpi(client, urls[i]),
                   [&results, &pending, &all_done, i](const std::exception_ptr& error, KpiResult result) {
                     results[i] = error ? KpiResult::failure("error interno") : std::move(result);
                     if (--pending == 0) all_done.cancel();
                   });
  }
  while (pending > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return results;
}

}  // namespace vesk::kpi

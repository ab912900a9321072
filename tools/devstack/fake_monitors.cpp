/*
 * Builds canned monitor answers and scripts two FakeServer instances with them. The free functions
 * render the HTML pages and JSON documents. The FakeMonitors constructor registers each one on its
 * fixed path of the main server, points the redirect at the second server, and picks a refused
 * port once. All of this happens in the constructor, so every path answers as soon as it returns.
 */
#include "devstack/fake_monitors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vesk::devstack {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

Reply reply(unsigned status, std::string body, const char* content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = content_type;
  return r;
}

Reply html(std::string body) { return reply(200, std::move(body), kHtml); }

}  // namespace

std::string value_block_page(const std::vector<std::string>& block_texts, const std::string& extra_html) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Monitor</title></head><body>\n"
      "<h2>Recursos del sistema</h2>\n<div class=\"sv-kpis\">\n";
  // Each text becomes one value block with the same "uso" label, so {"12%", "34%"} yields two
  // blocks in that order. An empty list leaves the sv-kpis div empty.
  for (const auto& text : block_texts)
    page +=
        "  <div class=\"sv-kpi\"><span class=\"sv-kpi-label\">uso</span>"
        "<span class=\"sv-kpi-val\">" +
        text + "</span></div>\n";
  return page + "</div>\n" + extra_html + "</body></html>\n";
}

std::string spa_page() {
  return "<!doctype html><html><head><title>Monitor</title></head><body>\n"
         "<div id=\"app\"><h2>Recursos del sistema</h2>\n"
         "<span class=\"sv-kpi-val\"><b v-bind:text=\"cpu\"></b></span>\n"
         "<span class=\"sv-kpi-val\"><b v-bind:text=\"ram\"></b></span>\n"
         "<span class=\"sv-kpi-val\"><b v-bind:text=\"disk\"></b></span></div>\n"
         "<script>fetch('/api/metrics').then(r => r.json()).then(d => render(`${d.servers.length}`));</script>\n"
         "</body></html>\n";
}

std::string servers_document(const std::vector<MonitoredServer>& servers) {
  http::Json list = http::Json::array();
  for (const auto& s : servers) {
    // Each server becomes one object with nested cpu, mem and disk members. disk_use is written as
    // the given string, so "90 %" keeps its space.
    list.push_back({{"name", s.name},
                    {"cpu", {{"used_percent", s.cpu_percent}}},
                    {"mem", {{"used_mib", s.mem_used_mib}, {"total_mib", s.mem_total_mib}}},
                    {"disk", {{"use_percent", s.disk_use}}}});
  }
  return http::Json{{"servers", list}}.dump();
}

std::string flat_document(double cpu, double ram, double disk) {
  return http::Json{{"hostname", "srv"},
                    {"system", {{"cpu_percent", cpu}, {"mem_percent", ram}, {"disk_percent", disk}}}}
      .dump();
}

FakeMonitors::FakeMonitors(std::chrono::milliseconds slow_delay, std::size_t oversized_bytes)
    : main_(std::make_unique<FakeServer>()), other_(std::make_unique<FakeServer>()) {
  const std::string value_page = value_block_page({"12%", "34%", "56%"}, "<p>3 activos</p>\n");
  // Both servers carry the value page, because the redirect on the main server lands on the other
  // server's copy.
  for (FakeServer* s : {main_.get(), other_.get()}) s->on("GET", kValuePage, html(value_page));

  main_->on("GET", kSpaPage, html(spa_page()));
  // db-1 gives a fractional CPU figure and a disk text with a space, next to web-1's plain ones.
  main_->on("GET", kServersJson,
            reply(200, servers_document({{"web-1", 40, 200, 800, "25%"}, {"db-1", 91.5, 1024, 4096, "90 %"}}),
                  "application/json"));
  main_->on("GET", kFlatJson, reply(200, flat_document(20, 30, 40), "application/json"));

  Reply slow = html(value_page);
  slow.delay = slow_delay;
  main_->on("GET", kSlow, slow);

  // A 302 with an empty body whose Location is an absolute URL on the other server's port, so
  // following it changes port as well as path.
  Reply redirect = reply(302, "", kHtml);
  redirect.headers.emplace_back("Location", other_->url(kValuePage));
  main_->on("GET", kRedirect, redirect);

  // Built per request, so an idle fake does not hold the bytes.
  main_->on("GET", kOversized, [oversized_bytes](const RecordedRequest&) {
    return html(value_block_page({"1%"}, std::string(oversized_bytes, ' ')));
  });

  // Picked once here, so refused_url stays the same for the object's lifetime.
  refused_url_ = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + kValuePage;
}

FakeMonitors::~FakeMonitors() = default;

std::uint16_t unused_loopback_port() {
  boost::asio::io_context io;
  // Binding to port 0 makes the system choose a free loopback port, and only its number is kept.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // released when the acceptor closes
}

}  // namespace vesk::devstack

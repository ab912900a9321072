#pragma once
// Stand-in resource monitors on loopback: the pages and JSON documents that real monitors
// serve, and the misbehaving ones (slow, refusing, redirecting, oversized).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devstack/fake_server.hpp"

namespace vesk::devstack {

// A monitor page whose figures stand in "sv-kpi-val" value blocks, one per text given
// (for example "12%"), under a "Recursos del sistema" heading.
std::string value_block_page(const std::vector<std::string>& block_texts, const std::string& extra_html = "");
// A single-page application: empty value blocks and template markers; a browser would
// fill them in from "/api/metrics".
std::string spa_page();

struct MonitoredServer {
  std::string name;
  double cpu_percent = 0;
  double mem_used_mib = 0;
  double mem_total_mib = 0;
  std::string disk_use = "0%";  // as monitors write it
};
// The servers format that our resource monitors answer at "/api/metrics".
std::string servers_document(const std::vector<MonitoredServer>& servers);
// A flat document: figures as plain members inside "system".
std::string flat_document(double cpu, double ram, double disk);

// Scripts one fake server as a monitor of each kind, on fixed paths.
class FakeMonitors {
 public:
  // Paths on server().
  static constexpr const char* kValuePage = "/monitor";        // 12%, 34%, 56% and "3 activos"
  static constexpr const char* kSpaPage = "/ui";               // SPA; its "/api/metrics" works
  static constexpr const char* kServersJson = "/api/metrics";  // two servers
  static constexpr const char* kFlatJson = "/flat";            // cpu 20, ram 30, disk 40
  static constexpr const char* kSlow = "/slow";                // answers after slow_delay
  static constexpr const char* kRedirect = "/redirect";        // 302 to other()'s value page
  static constexpr const char* kOversized = "/huge";           // an answer far past any client cap

  explicit FakeMonitors(std::chrono::milliseconds slow_delay = std::chrono::seconds(30),
                        std::size_t oversized_bytes = 64 * 1024 * 1024);
  ~FakeMonitors();

  FakeServer& server() { return *main_; }
  FakeServer& other() { return *other_; }  // a second host, target of the redirect
  std::string url(const std::string& path) const { return main_->url(path); }
  // A loopback URL whose port refuses connections.
  const std::string& refused_url() const { return refused_url_; }

 private:
  std::unique_ptr<FakeServer> main_;
  std::unique_ptr<FakeServer> other_;
  std::string refused_url_;
};

// A loopback port with nothing listening on it (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace vesk::devstack

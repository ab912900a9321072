// The monitor window hosting the real server on a loopback port, with the process's output
// captured into its log panel.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "launcher/server_panel.hpp"
#include "../../unit/launcher/qt_support.hpp"

namespace vesk::launcher {
namespace {

using Entry = std::pair<QString, QString>;

// Returns the first entry whose text contains part, or nullptr. The pointer aims into entries and
// is valid only while that vector is left unchanged.
const Entry* find_entry(const std::vector<Entry>& entries, const QString& part) {
  for (const auto& e : entries)
    if (e.first.contains(part)) return &e;
  return nullptr;
}

TEST(MonitorWindow, HostsTheServerAndShowsItsOwnLines) {
  testing::app();
  ::setenv("GOOGLE_CLIENT_SECRET", "integration", 1);
  ::setenv("CSRF_SECRET", "integration", 1);
  ::setenv("WEB_ADMIN_URL", "http://127.0.0.1:9/api", 1);
  // Given to the panel as its working directory, and expected back in the second log entry.
  const auto cwd = std::filesystem::current_path();

  // host and capture are written on the server thread and read here, so both are guarded by mutex.
  std::shared_ptr<server::ServerHost> host;
  std::mutex mutex;
  std::unique_ptr<OutputCapture> capture;
  PanelOptions options;
  options.dialogs = std::make_shared<testing::ScriptedDialogs>();
  options.open_browser = [](const std::string&) {};
  options.working_dir = cwd;
  // The panel hands over its OutputCapture. The test keeps it alive until the end so the server's
  // output keeps reaching the log.
  options.keep_capture = [&](std::unique_ptr<OutputCapture> c) {
    std::lock_guard lock(mutex);
    capture = std::move(c);
  };
  // Runs on server_thread through _start_server. Port 0 lets the system choose, and bound_port
  // reports the choice. url is only the address shown in the first log entry. run blocks until
  // stop.
  options.serve = [&](server::HostCallbacks callbacks) {
    server::HostOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.url = "http://localhost:2625";
    auto h = std::make_shared<server::ServerHost>(o, std::move(callbacks));
    {
      std::lock_guard lock(mutex);
      host = h;
    }
    h->run();
  };
  ServerPanel panel(std::move(options));
  // _start_server blocks while the server runs, so it gets its own thread.
  std::thread server_thread([&panel] { panel._start_server(); });

  std::uint16_t port = 0;
  // Waits until the host is published and bound. The lambda copies the bound port out for the
  // requests below.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return host && (port = host->bound_port()) != 0;
  }));
  ASSERT_TRUE(testing::wait_until([&] { return panel._log->entries().size() >= 2; }));
  auto entries = panel._log->entries();
  EXPECT_EQ(entries[0], (Entry{"Servidor iniciado en http://localhost:2625", "ok"}));
  EXPECT_EQ(entries[1], (Entry{"Directorio: " + QString::fromStdString(cwd.string()), "info"}));
  EXPECT_EQ(panel.status(), PanelStatus::active);

  http::ClientOptions client;
  client.timeout = std::chrono::seconds(10);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http::fetch_blocking(base + "/login", client)->status, 200u);
  EXPECT_EQ(http::fetch_blocking(base + "/no-such-page", client)->status, 404u);

  // entries is re-read on every poll and kept, so find_entry's pointers below are valid.
  ASSERT_TRUE(testing::wait_until([&] {
    entries = panel._log->entries();
    return find_entry(entries, "/no-such-page") != nullptr && find_entry(entries, "GET /login") != nullptr;
  }));
  // The panel tags the 200 access line "ok" and the 404 line "server".
  EXPECT_EQ(find_entry(entries, "GET /login")->second, "ok");         // "200 OK"
  EXPECT_EQ(find_entry(entries, "/no-such-page")->second, "server");  // "404 Not Found"
  ASSERT_NE(find_entry(entries, "Started server process"), nullptr);
  EXPECT_EQ(find_entry(entries, "Started server process")->second, "ok");

  // stop makes run return, so the join ends. The capture is reset under the lock only after the
  // panel reports stopped.
  host->stop();
  server_thread.join();
  EXPECT_TRUE(testing::wait_until([&] { return panel.status() == PanelStatus::stopped; }));
  std::lock_guard lock(mutex);
  capture.reset();
}

}  // namespace
}  // namespace vesk::launcher

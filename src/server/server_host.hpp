#pragma once
// Runs the application on an io_context on the calling thread, reporting progress through
// callbacks. Shared by vesk-server and the launcher's monitor window; no GUI types here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vesk::server {

inline constexpr std::uint16_t REQUIRED_PORT = 2625;
// The portal URL: plain HTTP on the loopback host name that google_redirect_uri also uses.
std::string portal_url(std::uint16_t port = REQUIRED_PORT);

// The directory of the running executable.
std::filesystem::path base_dir();

enum class HostStatus { active, error, stopped };

struct HostCallbacks {
  std::function<void(HostStatus)> on_status;
  // tag is one of "ok", "warn", "error", "server", "info".
  std::function<void(const std::string& text, const std::string& tag)> on_log;
};

struct HostOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = REQUIRED_PORT;
  std::string url = portal_url();
  std::filesystem::path base_dir;  // empty: leave the working directory alone
};

class ServerHost {
 public:
  ServerHost(HostOptions options, HostCallbacks callbacks);
  // Loads the application, reports active and the two start entries, serves until stop().
  // Failures are reported ("ERROR CRÍTICO: ..." and HostStatus::error), never thrown.
  void run();
  // Thread-safe: ends run() soon after.
  void stop();
  // The bound port once serving (0 before).
  std::uint16_t bound_port() const { return bound_port_.load(); }

 private:
  HostOptions options_;
  HostCallbacks callbacks_;
  boost::asio::io_context io_{1};
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace vesk::server

#pragma once
// Runs a router on its own io_context thread, listening on loopback. Used by the stand-in
// services and by tests that need our server running.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace vesk::devstack {

class ServiceThread {
 public:
  // Starts listening before returning (port 0 = any free port).
  explicit ServiceThread(std::shared_ptr<const http::Router> router, std::uint16_t port = 0,
                         std::string address = "127.0.0.1", bool access_log = false);
  ServiceThread(std::shared_ptr<const http::Router> router, const http::ServerOptions& options);
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::devstack

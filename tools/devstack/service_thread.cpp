/*
 * Starts an http::Server on a private io_context and runs that context on one thread; the server
 * starts listening before the thread exists, so port() is known on return, and teardown stops the
 * context, joins, then frees the server.
 */
#include "devstack/service_thread.hpp"

namespace vesk::devstack {

namespace {
http::ServerOptions loopback_options(std::uint16_t port, std::string address, bool access_log) {
  http::ServerOptions options;
  options.address = std::move(address);
  options.port = port;
  options.access_log = access_log;
  return options;
}
}  // namespace

ServiceThread::ServiceThread(std::shared_ptr<const http::Router> router, std::uint16_t port, std::string address,
                             bool access_log)
    : ServiceThread(std::move(router), loopback_options(port, std::move(address), access_log)) {}

ServiceThread::ServiceThread(std::shared_ptr<const http::Router> router, const http::ServerOptions& options) {
  server_ = std::make_unique<http::Server>(io_, std::move(router), options);
  server_->start();
  port_ = server_->port();
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping and joining first means no handler runs on the thread while the server is destroyed.
ServiceThread::~ServiceThread() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace vesk::devstack

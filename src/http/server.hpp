#pragma once
// HTTP/1.1 server on Beast: one coroutine per connection on the caller's io_context.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace vesk::http {

struct ServerLimits {
  std::size_t max_header_bytes = 16 * 1024;         // 431 beyond
  std::size_t max_body_bytes = 1024 * 1024;         // 413 beyond
  std::chrono::milliseconds header_timeout{15000};  // to read one request's head and body
  std::chrono::milliseconds idle_timeout{60000};    // between requests on a kept-alive connection
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_connections = 1000;
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 2625;
  ServerLimits limits;
  bool access_log = true;
};

class Server {
 public:
  Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then accepts on the io_context. Throws boost::system::system_error
  // when the address cannot be bound.
  void start();
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Stops accepting; open connections end with their current request. Call on the io thread
  // or through asio::post.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::http

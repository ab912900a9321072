#pragma once
// A scriptable stand-in for an outside HTTP service, on loopback, for tests and the demo.
// Runs our own server on its own thread; answers per method and path from a script and
// records every request it receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"

namespace vesk::devstack {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  http::Params query;
  http::Params headers;
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  http::Params headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool drop = false;                   // close the connection without answering
};

class FakeServer {
 public:
  using Responder = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 (port 0 = any free port).
  explicit FakeServer(std::uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;

  // Answers to "METHOD path" (method "*" matches any). Later scripts replace earlier ones.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Responder responder);
  // Answer for anything unscripted (default: 404 {"detail":"Not Found"}).
  void fallback(Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::devstack

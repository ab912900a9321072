/*
 * Routes every request on the loopback server through one handler. The handler records the
 * request, looks up a scripted responder and turns its Reply into a response. The script map, the
 * fallback and the log live in Impl behind one mutex. That mutex is shared by the thread that
 * scripts and reads the server and the service thread that answers. Scripts can change while the
 * server runs, and each request uses whatever is scripted when it arrives.
 */
#include "devstack/fake_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devstack/service_thread.hpp"

namespace vesk::devstack {

struct FakeServer::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Responder> scripts;  // "METHOD path"
  Responder fallback = [](const RecordedRequest&) { return Reply{404, R"({"detail": "Not Found"})"}; };
  std::vector<RecordedRequest> log;
  std::unique_ptr<ServiceThread> service;

  // An exact "METHOD path" key wins over "* path", which wins over the fallback; e.g. GET /flat
  // first tries "GET /flat", then "* /flat". The responder is returned by copy, so it runs after
  // the lock is released.
  Responder find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = scripts.find(method + " " + path); it != scripts.end()) return it->second;
    if (auto it = scripts.find("* " + path); it != scripts.end()) return it->second;
    return fallback;
  }

  boost::asio::awaitable<http::Response> handle(http::Request& req) {
    RecordedRequest rec;
    rec.method = std::string(req.raw.method_string());
    rec.target = std::string(req.raw.target());
    rec.path = req.path;
    rec.query = req.query_params;
    for (const auto& f : req.raw) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    {
      // Logged before the responder runs, so a request is recorded even when its reply stalls,
      // drops or throws.
      std::lock_guard lock(mutex);
      log.push_back(rec);
    }
    // Matching uses the path alone, so /flat?x=1 finds the script for /flat.
    Reply reply = find(rec.method, rec.path)(rec);
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The drop comes after any delay, so one reply can stall and then close without answering.
    if (reply.drop) throw http::DropConnection{};
    http::Response res;
    res.status = reply.status;
    res.body = std::move(reply.body);
    res.content_type = reply.content_type;
    res.headers = std::move(reply.headers);
    co_return res;
  }
};

FakeServer::FakeServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto router = std::make_shared<http::Router>();
  // Every request reaches handle through the router's fallback, and find does all the routing.
  router->fallback([impl = impl_.get()](http::Request& req) { return impl->handle(req); });
  impl_->service = std::make_unique<ServiceThread>(router, port);
  port_ = impl_->service->port();
}

// The service is released first because its handler holds a raw pointer to Impl.
FakeServer::~FakeServer() { impl_->service.reset(); }

std::string FakeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::on(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[method + " " + path] = std::move(responder);
}

void FakeServer::fallback(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(responder);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace vesk::devstack

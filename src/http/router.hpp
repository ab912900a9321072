#pragma once
// Route table: method and exact path, in mount order; a guard runs before the handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vesk::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A guard either returns (possibly storing what it resolved in Request::locals)
// or refuses by throwing HttpError.
using Guard = std::function<asio::awaitable<void>(Request&)>;

struct RouteOptions {
  Guard guard;
  std::vector<std::string> required_query;  // refused with 422 when missing
};

struct Route {
  Verb method;
  std::string path;
  RouteOptions options;
  Handler handler;
};

class Router {
 public:
  explicit Router(std::string prefix = "") : prefix_(std::move(prefix)) {}

  Router& add(Verb method, const std::string& path, Handler handler, RouteOptions options = {});
  Router& get(const std::string& path, Handler handler, RouteOptions options = {}) {
    return add(Verb::get, path, std::move(handler), std::move(options));
  }
  Router& post(const std::string& path, Handler handler, RouteOptions options = {}) {
    return add(Verb::post, path, std::move(handler), std::move(options));
  }
  // Appends another group's routes (already carrying that group's prefix).
  Router& mount(const Router& group);

  // Handles requests that no route has (instead of the framework's 404). Used by stand-in services.
  Router& fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
  }

  const std::vector<Route>& routes() const { return routes_; }

  // Finds the route and runs guard, parameter check and handler. Refusals become
  // {"detail": ...}; any other exception propagates to the server, which answers 500.
  asio::awaitable<Response> dispatch(Request& request) const;

 private:
  std::string prefix_;
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace vesk::http

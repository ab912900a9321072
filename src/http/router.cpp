/*
 * Keeps routes in a flat list and dispatches by a linear scan over exact path and method. It then
 * runs the matched route's guard, its required-query check and its handler, in that order.
 */
#include "http/router.hpp"

namespace vesk::http {

Router& Router::add(Verb method, const std::string& path, Handler handler, RouteOptions options) {
  // The prefix is joined when the route is added: Router("/api") adding "/me" stores "/api/me".
  routes_.push_back(Route{method, prefix_ + path, std::move(options), std::move(handler)});
  return *this;
}

Router& Router::mount(const Router& group) {
  // Copies the group's routes; routes added to the group afterwards are not seen here.
  routes_.insert(routes_.end(), group.routes_.begin(), group.routes_.end());
  return *this;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  const Route* route = nullptr;
  std::string allowed;
  // The first route matching path and method wins. Methods of earlier same-path routes collect for
  // Allow, so with GET and POST on /x, PUT /x gets 405 and "GET, POST".
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    if (r.method == request.method()) {
      route = &r;
      break;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += std::string(beast::http::to_string(r.method));
  }
  if (!route) {
    // A fallback takes both unknown paths and wrong methods.
    if (fallback_) co_return co_await fallback_(request);
    if (allowed.empty()) co_return Response::error(404, "Not Found");
    auto r = Response::error(405, "Method Not Allowed");
    r.add_header("Allow", allowed);
    co_return r;
  }

  try {
    // The guard runs first, so its refusal comes before any 422.
    if (route->options.guard) co_await route->options.guard(request);
    Json missing = Json::array();
    for (const auto& name : route->options.required_query) {
      if (!request.query(name)) {
        missing.push_back(Json{{"type", "missing"}, {"loc", Json::array({"query", name})}, {"msg", "Field required"}});
      }
    }
    if (!missing.empty()) co_return Response::json(Json{{"detail", missing}}, 422);
    co_return co_await route->handler(request);
  } catch (const HttpError& refusal) {
    co_return Response::error(refusal.status(), refusal.detail());
  }
}

}  // namespace vesk::http

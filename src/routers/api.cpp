#include "routers/api.hpp"

#include "config/settings.hpp"

namespace vesk::routers {

std::shared_ptr<http::Router> build_api_router() {
  [[maybe_unused]] const auto& s = config::settings();
  auto router = std::make_shared<http::Router>("/api");
  return router;
}

}  // namespace vesk::routers

#include "app/app.hpp"

#include <cstdlib>
#include <unistd.h>

#include "config/settings.hpp"
#include "routers/api.hpp"
#include "routers/auth.hpp"

namespace vesk::app {

std::filesystem::path resource_dir() {
  if (const char* dir = std::getenv("VESK_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return std::filesystem::current_path();
}

std::filesystem::path get_resource_path(const std::filesystem::path& relative) { return resource_dir() / relative; }

std::shared_ptr<App> build_app() {
  // Order matters: the auth group is first to read the settings, so a bad setting
  // fails the build before anything is mounted.
  auto auth = routers::build_auth_router();
  auto api = routers::build_api_router();
  auto app = std::make_shared<App>();
  app->router = std::make_shared<http::Router>();
  auto templates = std::make_shared<http::Templates>(get_resource_path("templates"));
  app->router->mount(*auth).mount(*api);
  mount_dashboard(*app->router, templates);
  return app;
}

}  // namespace vesk::app

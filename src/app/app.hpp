#pragma once
// The HTTP application: route groups mounted in order, plus the dashboard route.
#include <filesystem>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/templates.hpp"

namespace vesk::app {

struct App {
  std::string title = "Dunmere VESK";
  std::shared_ptr<http::Router> router;
};

// The directory that holds `templates`: VESK_RESOURCE_DIR when set, else the executable's folder.
std::filesystem::path resource_dir();
std::filesystem::path get_resource_path(const std::filesystem::path& relative);

// Declares GET "/" on the application itself.
void mount_dashboard(http::Router& router, std::shared_ptr<const http::Templates> templates);

// Builds the application; reads the settings on first use and throws on a failed load.
std::shared_ptr<App> build_app();

}  // namespace vesk::app

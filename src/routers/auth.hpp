#pragma once
// The authentication route group (no path prefix): sign-in, sign-out, access requests.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "http/router.hpp"
#include "routers/pending_token.hpp"
#include "services/data_service.hpp"

namespace vesk::routers {

// What tests and the demo may change; the defaults are the product's.
struct AuthOptions {
  std::filesystem::path templates_dir;                // empty: get_resource_path("templates")
  Clock clock;                                        // empty: the system clock (pending-user token age)
  std::optional<services::WebAdminTarget> web_admin;  // empty: from the settings
  std::chrono::milliseconds google_timeout{10000};    // per phase, token and userinfo calls
};

// Builds the group; reads the settings (throws on a failed load).
std::shared_ptr<http::Router> build_auth_router();
std::shared_ptr<http::Router> build_auth_router(AuthOptions options);

// The directory that holds `templates`: VESK_RESOURCE_DIR when set, else the executable's folder.
std::filesystem::path get_resource_path(const std::filesystem::path& relative);

}  // namespace vesk::routers

#pragma once
// The authentication route group (no path prefix): sign-in, sign-out, access requests.
#include <memory>

#include "http/router.hpp"

namespace vesk::routers {

// Builds the group; reads the settings (throws on a failed load).
std::shared_ptr<http::Router> build_auth_router();

}  // namespace vesk::routers

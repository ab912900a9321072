#pragma once
// The API route group, under "/api"; every route guarded by auth_user.
#include <memory>

#include "http/router.hpp"

namespace vesk::routers {

std::shared_ptr<http::Router> build_api_router();

}  // namespace vesk::routers

#include "app/app.hpp"

namespace vesk::app {

void mount_dashboard(http::Router& router, std::shared_ptr<const http::Templates> templates) {
  // The dashboard route joins once sessions exist.
  (void)router;
  (void)templates;
}

}  // namespace vesk::app

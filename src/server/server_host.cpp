/*
 * Runs the application's HTTP server on the host's single-threaded io_context and reports its
 * progress through optional callbacks. run() first changes the working directory and only then
 * builds the app, so relative paths used while building resolve against base_dir. It then binds,
 * records the bound port and blocks in io_.run() until stop() ends it. Any exception from these
 * steps becomes an error log entry plus HostStatus::error, and in that case stopped is not
 * reported.
 */
#include "server/server_host.hpp"

#include <exception>

#include "app/app.hpp"
#include "http/server.hpp"

namespace vesk::server {

std::string portal_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

std::filesystem::path base_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On Linux /proc/self/exe links to the running executable; if the link cannot be read, the
  // current directory is used instead.
  if (!ec) return exe.parent_path();
  return std::filesystem::current_path();
}

ServerHost::ServerHost(HostOptions options, HostCallbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {}

void ServerHost::run() {
  auto status = [this](HostStatus s) {
    if (callbacks_.on_status) callbacks_.on_status(s);
  };
  auto log = [this](const std::string& text, const std::string& tag) {
    if (callbacks_.on_log) callbacks_.on_log(text, tag);
  };
  try {
    if (!options_.base_dir.empty()) std::filesystem::current_path(options_.base_dir);
    auto app = app::build_app();
    // active is reported before the server binds, so a failure to bind shows up as active followed
    // by error.
    status(HostStatus::active);
    log("Servidor iniciado en " + options_.url, "ok");
    log("Directorio: " + (options_.base_dir.empty() ? std::filesystem::current_path() : options_.base_dir).string(),
        "info");
    http::ServerOptions server_options;
    server_options.address = options_.address;
    server_options.port = options_.port;
    http::Server server(io_, app->router, server_options);
    server.start();
    // The port is read from the server after start() rather than copied from the options, and it
    // goes back to 0 once serving ends.
    bound_port_ = server.port();
    io_.run();
    bound_port_ = 0;
  } catch (const std::exception& e) {
    log(std::string("ERROR CRÍTICO: ") + e.what(), "error");
    status(HostStatus::error);
    return;
  } catch (...) {
    log("ERROR CRÍTICO: fallo desconocido", "error");
    status(HostStatus::error);
    return;
  }
  status(HostStatus::stopped);
}

void ServerHost::stop() { io_.stop(); }

}  // namespace vesk::server

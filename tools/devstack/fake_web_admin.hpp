#pragma once
// A stand-in for the web-admin service on loopback: speaks its HTTP contract (auth, verify,
// logout, accesos, solicitudes, reporte) from an in-memory directory of people and sessions,
// records what it receives, and lets a test script any endpoint's answer.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devstack/fake_server.hpp"
#include "http/message.hpp"

namespace vesk::devstack {

class FakeWebAdmin {
 public:
  enum class Endpoint { auth, verify, logout, accesos, solicitudes, reporte };

  struct User {
    std::string email;
    std::string rol;
    std::string nombre;
  };
  struct Solicitud {
    std::string email;
    std::string nombre;
    std::string mensaje;
  };
  struct Report {
    std::string token;  // from "Authorization: Bearer ..."
    http::Json body;
  };

  // Listens on 127.0.0.1 (port 0 = any free port). The service lives under "/api", like the real one.
  explicit FakeWebAdmin(std::uint16_t port = 0);
  ~FakeWebAdmin();
  FakeWebAdmin(const FakeWebAdmin&) = delete;
  FakeWebAdmin& operator=(const FakeWebAdmin&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // The value for the web_admin_url setting (no trailing "/").
  std::string base_url() const { return server_.url(kBasePath); }
  std::string url(Endpoint endpoint) const;
  static std::string file_name(Endpoint endpoint);

  // People that auth.php admits, by address (compared as sent), with their role.
  void add_user(const std::string& email, const std::string& rol = "invitado", const std::string& nombre = "");
  // Opens a session as auth.php would and returns its token.
  std::string sign_in(const std::string& email);
  // Opens a session with a chosen token and role (no user needed).
  void add_session(const std::string& token, const std::string& rol);
  void revoke(const std::string& token);
  bool session_active(const std::string& token) const;
  // What auth.php hands out next (default: a fresh random token).
  void set_next_token(const std::string& token);

  // The catalogue accesos.php answers to a valid bearer token.
  void set_accesos(http::Json catalogue);
  // Addresses with a pending access request, and the requests received through POST solicitudes.php.
  void add_pending(const std::string& email);
  std::vector<Solicitud> solicitudes() const;
  // Reports received through reporte.php (accepted or not).
  std::vector<Report> reports() const;

  // Replaces an endpoint's contract answer until unscripted or reset.
  void script(Endpoint endpoint, Reply reply);
  void script(Endpoint endpoint, FakeServer::Responder responder);
  void unscript(Endpoint endpoint);
  // The answer the contract gives to a request (applies its effects); handy inside responders
  // that only add a delay or change a detail.
  Reply contract_reply(Endpoint endpoint, const RecordedRequest& request);

  // Every request received (all paths), oldest first; or those for one endpoint.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  void clear_requests() { server_.clear_requests(); }

  // Back to an empty directory, no sessions, no scripts, an empty request log.
  void reset();

 private:
  static constexpr const char* kBasePath = "/api";
  struct State;

  Reply answer(Endpoint endpoint, const RecordedRequest& request);

  // The state outlives the server thread that reads it.
  std::unique_ptr<State> state_;
  FakeServer server_;
};

// The token in an "Authorization: Bearer ..." header of a recorded request, if any.
std::optional<std::string> bearer_token(const RecordedRequest& request);
// A recorded request's header by name, without regard to case.
std::optional<std::string> header_of(const RecordedRequest& request, std::string_view name);

}  // namespace vesk::devstack

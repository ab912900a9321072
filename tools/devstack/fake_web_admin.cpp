/*
 * Imitates a web-admin backend with six PHP endpoints under kBasePath, on top of one FakeServer.
 * Each endpoint is registered for any method and routed to answer. answer runs a scripted
 * responder if one is set, and otherwise contract_reply, the built-in behaviour. Users, sessions,
 * the accesos catalogue, pending emails and the received solicitudes and reports sit in State
 * behind one mutex. Test helpers seed and read that state directly while the server thread changes
 * it, and reset empties both the state and the request log.
 */
#include "devstack/fake_web_admin.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <random>
#include <set>

namespace vesk::devstack {

using http::Json;
using Endpoint = FakeWebAdmin::Endpoint;

namespace {

constexpr Endpoint kEndpoints[] = {Endpoint::auth,    Endpoint::verify,      Endpoint::logout,
                                   Endpoint::accesos, Endpoint::solicitudes, Endpoint::reporte};

Reply json_reply(unsigned status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply refusal(unsigned status, const std::string& error) {
  return json_reply(status, Json{{"ok", false}, {"error", error}});
}

// Makes "wa_" plus 40 hex digits, 43 characters in all; each digit comes from the low four bits of
// one draw from a per-thread generator.
std::string random_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "wa_";
  for (int i = 0; i < 40; ++i) out += kHex[rng() & 0xF];
  return out;
}

// Now plus lifetime as UTC in ISO 8601: called at 10:00:00Z with 8 hours, it gives a time ending
// T18:00:00Z.
std::string expires_in(std::chrono::seconds lifetime) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + lifetime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Returns empty when the JSON is not an object or the member is missing or not a string, so
// {"email": 5} reads as "".
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Compares names without regard to case and returns the first match's value, so headers repeated
// after the first are not seen.
std::optional<std::string> header_of(const RecordedRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(const RecordedRequest& request) {
  auto value = header_of(request, "Authorization");
  // The prefix is case-sensitive, and "Bearer " alone gives an empty token.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

struct FakeWebAdmin::State {
  mutable std::mutex mutex;
  std::map<std::string, User> users;
  std::map<std::string, std::string> sessions;  // token -> rol
  std::optional<std::string> next_token;
  Json accesos = Json::array();
  std::set<std::string> pending;
  std::vector<Solicitud> solicitudes;
  std::vector<Report> reports;
  std::map<Endpoint, FakeServer::Responder> scripts;
};

FakeWebAdmin::FakeWebAdmin(std::uint16_t port) : state_(std::make_unique<State>()), server_(port) {
  for (auto endpoint : kEndpoints) {
    // Registered under method "*" so every method reaches answer, which decides what each endpoint
    // allows.
    server_.on("*", std::string(kBasePath) + "/" + file_name(endpoint),
               [this, endpoint](const RecordedRequest& request) { return answer(endpoint, request); });
  }
}

FakeWebAdmin::~FakeWebAdmin() = default;

std::string FakeWebAdmin::file_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::auth: return "auth.php";
    case Endpoint::verify: return "verify.php";
    case Endpoint::logout: return "logout.php";
    case Endpoint::accesos: return "accesos.php";
    case Endpoint::solicitudes: return "solicitudes.php";
    case Endpoint::reporte: return "reporte.php";
  }
  // Reached only for a value outside the six enumerators.
  return {};
}

std::string FakeWebAdmin::url(Endpoint endpoint) const { return base_url() + "/" + file_name(endpoint); }

void FakeWebAdmin::add_user(const std::string& email, const std::string& rol, const std::string& nombre) {
  std::lock_guard lock(state_->mutex);
  state_->users[email] = User{email, rol, nombre};
}

std::string FakeWebAdmin::sign_in(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->users.find(email);
  // Unlike the auth endpoint, this treats an unknown email as an error rather than a refusal.
  if (it == state_->users.end()) throw std::invalid_argument("fake web-admin: unknown user " + email);
  auto token = random_token();
  state_->sessions[token] = it->second.rol;
  return token;
}

void FakeWebAdmin::add_session(const std::string& token, const std::string& rol) {
  std::lock_guard lock(state_->mutex);
  state_->sessions[token] = rol;
}

void FakeWebAdmin::revoke(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->sessions.erase(token);
}

bool FakeWebAdmin::session_active(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.contains(token);
}

void FakeWebAdmin::set_next_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->next_token = token;
}

void FakeWebAdmin::set_accesos(Json catalogue) {
  std::lock_guard lock(state_->mutex);
  state_->accesos = std::move(catalogue);
}

void FakeWebAdmin::add_pending(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  state_->pending.insert(email);
}

std::vector<FakeWebAdmin::Solicitud> FakeWebAdmin::solicitudes() const {
  std::lock_guard lock(state_->mutex);
  return state_->solicitudes;
}

std::vector<FakeWebAdmin::Report> FakeWebAdmin::reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

void FakeWebAdmin::script(Endpoint endpoint, Reply reply) {
  script(endpoint, [reply](const RecordedRequest&) { return reply; });
}

void FakeWebAdmin::script(Endpoint endpoint, FakeServer::Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[endpoint] = std::move(responder);
}

void FakeWebAdmin::unscript(Endpoint endpoint) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.erase(endpoint);
}

// Filters the shared server log by this endpoint's path, whatever the method.
std::vector<RecordedRequest> FakeWebAdmin::requests(Endpoint endpoint) const {
  return server_.requests_to(std::string(kBasePath) + "/" + file_name(endpoint));
}

void FakeWebAdmin::reset() {
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.users.clear();
    s.sessions.clear();
    s.next_token.reset();
    s.accesos = Json::array();
    s.pending.clear();
    s.solicitudes.clear();
    s.reports.clear();
    s.scripts.clear();
  }
  // The request log belongs to server_ and is cleared there, outside this object's lock.
  server_.clear_requests();
}

Reply FakeWebAdmin::answer(Endpoint endpoint, const RecordedRequest& request) {
  FakeServer::Responder scripted;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->scripts.find(endpoint); it != state_->scripts.end()) scripted = it->second;
  }
  // Called without the lock: a script may call back into contract_reply.
  if (scripted) return scripted(request);
  return contract_reply(endpoint, request);
}

Reply FakeWebAdmin::contract_reply(Endpoint endpoint, const RecordedRequest& request) {
  const bool post = request.method == "POST";
  const bool get = request.method == "GET";
  // Parsed without exceptions: a missing or malformed body becomes a discarded value. is_object
  // rejects that value, and text_member reads it as empty.
  const Json body = Json::parse(request.body, nullptr, false);
  // The lock is held for the whole switch, so each contract reply reads and changes the state in
  // one step.
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;

  switch (endpoint) {
    case Endpoint::auth: {
      // A GET here is a reachability probe: any answer will do.
      if (!post) return refusal(405, "method_not_allowed");
      if (!body.is_object()) return refusal(400, "bad_request");
      auto user = s.users.find(text_member(body, "email"));
      // An unknown email still gets a 200, told apart only by ok false and no_access.
      if (user == s.users.end()) return json_reply(200, Json{{"ok", false}, {"error", "no_access"}});
      // A token set by set_next_token is used once and then cleared; otherwise a random one is
      // made.
      std::string token = s.next_token ? *s.next_token : random_token();
      s.next_token.reset();
      s.sessions[token] = user->second.rol;
      return json_reply(200, Json{{"ok", true},
                                  {"token", token},
                                  {"rol", user->second.rol},
                                  {"expires", expires_in(std::chrono::hours(8))}});
    }
    case Endpoint::verify: {
      if (!post) return refusal(405, "method_not_allowed");
      // A non-object or token-less body reads as an empty token, which fails unless a session was
      // added under the empty string.
      auto session = s.sessions.find(text_member(body, "token"));
      if (session == s.sessions.end()) return refusal(401, "invalid_token");
      return json_reply(200, Json{{"ok", true}, {"rol", session->second}});
    }
    case Endpoint::logout: {
      if (!post) return refusal(405, "method_not_allowed");
      // Erasing an unknown token does nothing, so logout answers ok for any token.
      s.sessions.erase(text_member(body, "token"));
      return json_reply(200, Json{{"ok", true}});
    }
    case Endpoint::accesos: {
      if (!get) return refusal(405, "method_not_allowed");
      auto token = bearer_token(request);
      // The token only has to be an active session, of any rol, and the catalogue is sent as set,
      // without filtering.
      if (!token || !s.sessions.contains(*token)) return refusal(401, "unauthorized");
      return json_reply(200, s.accesos);
    }
    case Endpoint::solicitudes: {
      if (get) {
        std::string email;
        // If email repeats, the last value wins; without one, the empty email is looked up.
        for (const auto& [k, v] : request.query)
          if (k == "email") email = v;
        return json_reply(200, Json{{"ok", true}, {"existe", s.pending.contains(email)}});
      }
      if (!post) return refusal(405, "method_not_allowed");
      if (!body.is_object()) return refusal(400, "bad_request");
      Solicitud solicitud{text_member(body, "email"), text_member(body, "nombre"), text_member(body, "mensaje")};
      // Each post is appended even for a repeated email, while pending keeps the email once. A
      // later GET with that email then answers existe true.
      s.pending.insert(solicitud.email);
      s.solicitudes.push_back(std::move(solicitud));
      return json_reply(200, Json{{"ok", true}});
    }
    case Endpoint::reporte: {
      if (!post) return refusal(405, "method_not_allowed");
      auto token = bearer_token(request);
      // Recorded before the token check, so refused reports are kept too, with an empty token when
      // none was sent.
      s.reports.push_back(Report{token.value_or(""), body});
      if (!token || !s.sessions.contains(*token)) return refusal(401, "unauthorized");
      return json_reply(200, Json{{"ok", true}});
    }
  }
  // Reached only for an endpoint value outside the switch's cases.
  return refusal(404, "not_found");
}

}  // namespace vesk::devstack

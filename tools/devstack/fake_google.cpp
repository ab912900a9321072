/*
 * Runs an OAuth sign-in provider on a FakeServer: an authorize endpoint that redirects back with a
 * one-time code, a token endpoint that trades the code for a bearer token, and a userinfo endpoint
 * that returns the profile bound to that token. All of this lives in a shared State guarded by one
 * mutex. The public setters, scripted replies and reset change that state from tests while the
 * handlers read it. Each code keeps a copy of the profile that was current when it was issued, and
 * each token keeps the profile of its code, so later profile changes affect only new sign-ins.
 */
#include "devstack/fake_google.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <random>

namespace vesk::devstack {
namespace {

// The last occurrence wins when a name repeats, e.g. "a=1&a=2" gives "2". Names are compared
// case-sensitively, and nullopt means absent, unlike an empty value.
std::optional<std::string> param(const http::Params& params, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : params)
    if (k == name) found = v;
  return found;
}

// Header names are matched ASCII case-insensitively, and the first match is returned.
std::optional<std::string> header(const http::Params& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

// The content type is left at Reply's default.
Reply json_reply(unsigned status, const http::Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Error bodies have the {"error", "error_description"} shape the token endpoint uses.
Reply oauth_error(unsigned status, const std::string& error, const std::string& description) {
  return json_reply(status, http::Json{{"error", error}, {"error_description", description}});
}

// Wraps text in a minimal HTML page. authorize uses it for both its errors and its 302 redirect.
Reply page(unsigned status, const std::string& text) {
  Reply r;
  r.status = status;
  r.body = "<!doctype html><title>Error</title><p>" + text + "</p>";
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// reset restores this profile, which new State objects also start with.
http::Json default_profile() {
  return http::Json{{"id", "100000000000000000001"}, {"email", "ana@example.com"}, {"verified_email", true},
                    {"name", "Ana Ejemplo"},         {"given_name", "Ana"},        {"family_name", "Ejemplo"}};
}

}  // namespace

// Shared through shared_ptr by FakeGoogle and its route handlers. Every field is read or written
// only under mutex.
struct FakeGoogle::State {
  // The profile is copied at issue time, so a later set_profile does not change what an
  // outstanding code signs in as.
  struct Grant {
    http::Json profile;
    std::string redirect_uri;
    std::string client_id;
  };

  mutable std::mutex mutex;
  http::Json profile = default_profile();
  std::optional<std::string> authorization_error;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<Reply> token_script;
  std::optional<Reply> userinfo_script;
  // Entries are removed by a token exchange, whether it succeeds or not, and by reset.
  std::map<std::string, Grant> codes;        // unused codes
  // Nothing but reset removes entries, so tokens outlive the advertised expires_in.
  std::map<std::string, http::Json> tokens;  // access token -> profile
  std::mt19937_64 random{std::random_device{}()};

  // The prefix followed by 24 hex digits, 4 random bits each. The engine is not thread-safe, and
  // both callers hold mutex.
  std::string fresh(const char* prefix) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = prefix;
    for (int i = 0; i < 24; ++i) out += kHex[random() & 0xF];
    return out;
  }

  // Takes the lock itself, so callers must not already hold the non-recursive mutex.
  std::string issue_code(const std::string& redirect_uri, const std::string& client) {
    std::lock_guard lock(mutex);
    auto code = fresh("4/fake-");
    codes[code] = Grant{profile, redirect_uri, client};
    return code;
  }

  // Checks in order: a non-empty redirect_uri, response_type equal to "code" (a missing one also
  // fails), then the client if set_client configured one. The lock is released before issue_code,
  // which locks again. The browser is sent back with state echoed and either the configured error
  // or a fresh code and the requested scope.
  Reply authorize(const RecordedRequest& req) {
    auto redirect_uri = param(req.query, "redirect_uri");
    auto client = param(req.query, "client_id").value_or("");
    if (!redirect_uri || redirect_uri->empty()) return page(400, "Error 400: invalid_request (redirect_uri)");
    if (param(req.query, "response_type") != "code") return page(400, "Error 400: unsupported_response_type");
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mutex);
      if (client_id && client != *client_id) return page(401, "Error 401: invalid_client");
      refusal = authorization_error;
    }
    http::Params back;
    if (auto state = param(req.query, "state")) back.emplace_back("state", *state);
    if (refusal) {
      back.emplace_back("error", *refusal);
    } else {
      back.emplace_back("code", issue_code(*redirect_uri, client));
      back.emplace_back("scope", param(req.query, "scope").value_or(""));
    }
    // Uses "&" when redirect_uri already has a query, e.g. ".../callback?x=1" becomes
    // ".../callback?x=1&state=...&code=...".
    std::string location =
        *redirect_uri + (redirect_uri->find('?') == std::string::npos ? "?" : "&") + http::encode_form(back);
    Reply r = page(302, "Redirecting");
    r.headers.emplace_back("Location", location);
    return r;
  }

  Reply token(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    // A scripted reply is returned before any checks, and it neither consumes a code nor issues a
    // token.
    if (token_script) return *token_script;
    http::Params form;
    try {
      form = http::parse_form(req.body);
    } catch (const std::invalid_argument&) {
      return oauth_error(400, "invalid_request", "Malformed body");
    }
    if (param(form, "grant_type") != "authorization_code")
      return oauth_error(400, "unsupported_grant_type", "Invalid grant_type");
    auto client = param(form, "client_id").value_or("");
    // The client and secret are checked only if set_client was called. A missing client_secret
    // then fails, since nullopt never equals a string.
    if ((client_id && client != *client_id) || (client_secret && param(form, "client_secret") != *client_secret))
      return oauth_error(401, "invalid_client", "Unauthorized");
    auto it = codes.find(param(form, "code").value_or(""));
    if (it == codes.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
    // A code is good for one exchange, and only with the redirect URI it was issued for.
    Grant grant = std::move(it->second);
    // The code is erased before the redirect and client checks, so a failed exchange still uses it
    // up.
    codes.erase(it);
    if (param(form, "redirect_uri") != grant.redirect_uri)
      return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
    // An empty client_id recorded with the code skips this check, e.g. a code from issue_code
    // called with "".
    if (!grant.client_id.empty() && client != grant.client_id) return oauth_error(400, "invalid_grant", "Bad Request");
    auto access_token = fresh("ya29.fake-");
    tokens[access_token] = grant.profile;
    return json_reply(200, http::Json{{"access_token", access_token},
                                      {"expires_in", 3599},
                                      {"scope",
                                       "openid https://www.googleapis.com/auth/userinfo.email "
                                       "https://www.googleapis.com/auth/userinfo.profile"},
                                      {"token_type", "Bearer"}});
  }

  // A scripted reply wins. Otherwise the header must start with "Bearer " exactly (case-sensitive)
  // and name a token this instance issued; anything else gets the 401 error object.
  Reply userinfo(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    if (userinfo_script) return *userinfo_script;
    auto auth = header(req.headers, "Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.starts_with(kBearer)) {
      if (auto it = tokens.find(auth.substr(kBearer.size())); it != tokens.end()) return json_reply(200, it->second);
    }
    return json_reply(401, http::Json{{"error",
                                       {{"code", 401},
                                        {"message", "Request is missing required authentication credential."},
                                        {"status", "UNAUTHENTICATED"}}}});
  }
};

// The port is handed to FakeServer as given.
FakeGoogle::FakeGoogle(std::uint16_t port)
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeServer>(port)) {
  // The handlers hold the state, not `this`, so they stay valid while the server winds down.
  auto st = state_;
  server_->on("GET", kAuthPath, [st](const RecordedRequest& r) { return st->authorize(r); });
  server_->on("POST", kTokenPath, [st](const RecordedRequest& r) { return st->token(r); });
  server_->on("GET", kUserinfoPath, [st](const RecordedRequest& r) { return st->userinfo(r); });
}

FakeGoogle::~FakeGoogle() = default;

std::uint16_t FakeGoogle::port() const { return server_->port(); }
std::string FakeGoogle::auth_url() const { return server_->url(kAuthPath); }
std::string FakeGoogle::token_url() const { return server_->url(kTokenPath); }
std::string FakeGoogle::userinfo_url() const { return server_->url(kUserinfoPath); }

void FakeGoogle::set_profile(http::Json profile) {
  std::lock_guard lock(state_->mutex);
  state_->profile = std::move(profile);
}

void FakeGoogle::set_authorization_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->authorization_error = std::move(error);
}

void FakeGoogle::set_client(std::string client_id, std::string client_secret) {
  std::lock_guard lock(state_->mutex);
  state_->client_id = std::move(client_id);
  state_->client_secret = std::move(client_secret);
}

// Passing nullopt returns the token endpoint to its normal checks; script_userinfo works the same
// way.
void FakeGoogle::script_token(std::optional<Reply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->token_script = std::move(reply);
}

void FakeGoogle::script_userinfo(std::optional<Reply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->userinfo_script = std::move(reply);
}

// Lets a test obtain a valid code directly, without going through the authorize redirect.
std::string FakeGoogle::issue_code(const std::string& redirect_uri, const std::string& client_id) {
  return state_->issue_code(redirect_uri, client_id);
}

// Each list holds the recorded requests to one endpoint's path.
std::vector<RecordedRequest> FakeGoogle::authorization_requests() const { return server_->requests_to(kAuthPath); }
std::vector<RecordedRequest> FakeGoogle::token_requests() const { return server_->requests_to(kTokenPath); }
std::vector<RecordedRequest> FakeGoogle::userinfo_requests() const { return server_->requests_to(kUserinfoPath); }
void FakeGoogle::clear_requests() { server_->clear_requests(); }

// Restores the state under the lock, then clears the recorded requests after releasing it.
// Outstanding codes and tokens stop working.
void FakeGoogle::reset() {
  {
    std::lock_guard lock(state_->mutex);
    state_->profile = default_profile();
    state_->authorization_error.reset();
    state_->client_id.reset();
    state_->client_secret.reset();
    state_->token_script.reset();
    state_->userinfo_script.reset();
    state_->codes.clear();
    state_->tokens.clear();
  }
  server_->clear_requests();
}

}  // namespace vesk::devstack

#pragma once
// A stand-in for Google's three OAuth 2.0 endpoints on loopback, for tests and the demo.
//   GET  /o/oauth2/v2/auth     redirects to the redirect_uri with a fresh code and the state
//                              (or with ?error=... when told to refuse)
//   POST /token                trades a code, once, for an access token
//   GET  /oauth2/v2/userinfo   answers the chosen profile for a valid bearer token
// Each endpoint can be scripted to answer anything else instead (a status, a body, a stall,
// a dropped connection); every request is recorded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devstack/fake_server.hpp"
#include "http/message.hpp"

namespace vesk::devstack {

class FakeGoogle {
 public:
  static constexpr const char* kAuthPath = "/o/oauth2/v2/auth";
  static constexpr const char* kTokenPath = "/token";
  static constexpr const char* kUserinfoPath = "/oauth2/v2/userinfo";

  explicit FakeGoogle(std::uint16_t port = 0);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::uint16_t port() const;
  std::string auth_url() const;
  std::string token_url() const;
  std::string userinfo_url() const;

  // The account that the following sign-ins choose: the userinfo answer, as given.
  // Default: {"id": "100000000000000000001", "email": "ana@example.com", "verified_email": true,
  // "name": "Ana Ejemplo", "given_name": "Ana", "family_name": "Ejemplo"}.
  void set_profile(http::Json profile);
  // With an error (e.g. "access_denied"), the authorization endpoint sends the browser back
  // with ?error=...&state=... instead of a code, as when the person cancels.
  void set_authorization_error(std::optional<std::string> error);
  // When set, the authorization and token endpoints refuse any other client id, and the token
  // endpoint any other secret. Unset: any client is accepted.
  void set_client(std::string client_id, std::string client_secret);

  // Replace an endpoint's behaviour with a fixed answer; nullopt restores the real behaviour.
  void script_token(std::optional<Reply> reply);
  void script_userinfo(std::optional<Reply> reply);

  // What the authorization endpoint would do, without a browser: a code bound to the current
  // profile for that redirect URI (and the client id, when one was set).
  std::string issue_code(const std::string& redirect_uri, const std::string& client_id = "");

  std::vector<RecordedRequest> authorization_requests() const;
  std::vector<RecordedRequest> token_requests() const;
  std::vector<RecordedRequest> userinfo_requests() const;
  void clear_requests();
  // Back to the default profile, no refusal, no client check, no scripts, no codes or tokens,
  // an empty request log.
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace vesk::devstack

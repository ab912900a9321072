#pragma once
// The sign-in route group running on loopback against the Google and web-admin stand-ins,
// with a movable clock and a record of the vesk.auth log. Made once per test process: the
// settings are a process singleton, so the stand-ins start first and the environment names them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "devstack/fake_google.hpp"
#include "devstack/fake_web_admin.hpp"
#include "devstack/service_thread.hpp"
#include "support/test_http.hpp"

namespace vesk::testing::auth {

inline constexpr const char* kSecret = "integration-csrf-secret";
inline constexpr const char* kClientId = "client-123.apps.example";
inline constexpr const char* kClientSecret = "google-client-secret";
inline constexpr const char* kRedirectUri = "http://localhost:2625/auth/callback";
inline constexpr long long kLifetime = 3600;
inline constexpr std::int64_t kEpoch = 1'700'000'000;

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class Stack {
 public:
  static Stack& get();

  devstack::FakeGoogle google;
  devstack::FakeWebAdmin web_admin;

  // The group rendering probe templates that print their context, and the same group with
  // the product's templates.
  std::uint16_t port() const { return probe_->port(); }
  std::uint16_t product_port() const { return product_->port(); }

  void set_now(std::int64_t seconds) { now_ = seconds; }
  std::vector<LogLine> auth_log() const;
  // Stand-ins back to their defaults, the clock at kEpoch, the log emptied.
  void reset();

 private:
  Stack();
  std::atomic<std::int64_t> now_{kEpoch};
  std::unique_ptr<devstack::ServiceThread> probe_;
  std::unique_ptr<devstack::ServiceThread> product_;
};

// A browser's cookies for the portal: Set-Cookie answers applied in order; Max-Age=0 deletes.
class CookieJar {
 public:
  void apply(const RawResponse& response);
  void set(const std::string& name, const std::string& value) { cookies_[name] = value; }
  std::optional<std::string> get(const std::string& name) const;
  http::Params headers() const;  // the Cookie header, or nothing when empty

 private:
  std::map<std::string, std::string> cookies_;
};

// "key=[value]" lines printed by a probe template, HTML entities undone.
std::map<std::string, std::string> probe(const std::string& body);
std::string html_unescape(std::string_view text);
// The path and query of an absolute URL.
std::string target_of(const std::string& url);

// Scripted answers of the stand-ins.
inline devstack::Reply reply(unsigned status, std::string body, std::string content_type = "application/json") {
  devstack::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
inline devstack::Reply hang_up() {
  devstack::Reply r;
  r.drop = true;
  return r;
}

// A pending-user token for the stack's secret, signed `age` seconds before the stack's epoch.
std::string pending_token(const http::Json& payload, std::int64_t age = 0);

}  // namespace vesk::testing::auth

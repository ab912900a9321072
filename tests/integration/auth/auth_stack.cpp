/*
 * Builds the process-wide test stack. The settings environment is filled from the fake services'
 * URLs before any router reads it. A recording sink is attached to the auth logger, and two auth
 * routers are started that share a clock read from now_: one renders probe templates written to a
 * temporary directory, the other the product's templates. The browser-side helpers beside it keep
 * cookies, read probe output, undo HTML entities, cut URLs to their target and sign pending tokens
 * relative to kEpoch.
 */
#include "auth_stack.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/sinks/base_sink.h>

#include "http/log.hpp"
#include "routers/auth.hpp"
#include "routers/pending_token.hpp"

namespace vesk::testing::auth {
namespace {

namespace fs = std::filesystem;

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with its mutex already held, so pushing needs no lock of its own. lines()
  // and clear() take the lock themselves because the test thread calls them while router threads
  // log.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// A function-local static, so the single sink attached to the auth logger stays the same one that
// reset() clears and auth_log() reads.
std::shared_ptr<RecordingSink>& sink() {
  static auto s = std::make_shared<RecordingSink>();
  return s;
}

// Each context value is printed as key=[value]; section tags turn presence into yes/no or
// true/false text.
constexpr const char* kProbeLogin =
    "google_url=[{{google_url}}]\n"
    "error_msg=[{{#error_msg}}{{error_msg}}{{/error_msg}}]\n"
    "has_error_msg=[{{#error_msg}}yes{{/error_msg}}{{^error_msg}}no{{/error_msg}}]\n"
    "request_path=[{{request.path}}]\n";

constexpr const char* kProbeSolicitud =
    "email=[{{email}}]\n"
    "nombre=[{{nombre}}]\n"
    "ya_existe=[{{#ya_existe}}true{{/ya_existe}}{{^ya_existe}}false{{/ya_existe}}]\n"
    "enviada=[{{#enviada}}true{{/enviada}}{{^enviada}}false{{/enviada}}]\n"
    "error_msg=[{{#error_msg}}{{error_msg}}{{/error_msg}}]\n"
    "has_error_msg=[{{#error_msg}}yes{{/error_msg}}{{^error_msg}}no{{/error_msg}}]\n"
    "csrf=[{{csrf}}]\n"
    "request_path=[{{request.path}}]\n";

// The directory name includes the process id so that test processes running at once do not share
// templates; files are overwritten on each run.
fs::path write_probe_templates() {
  auto dir = fs::temp_directory_path() / ("vesk-auth-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "login.html") << kProbeLogin;
  std::ofstream(dir / "solicitar-acceso.html") << kProbeSolicitud;
  return dir;
}

}  // namespace

Stack& Stack::get() {
  static Stack stack;
  return stack;
}

// google and web_admin are members built before this body runs, so their URLs exist when the
// environment is filled.
Stack::Stack() {
  const std::pair<const char*, std::string> env[] = {
      {"csrf_secret", kSecret},
      {"google_client_id", kClientId},
      {"google_client_secret", kClientSecret},
      {"google_redirect_uri", kRedirectUri},
      {"session_cookie", "vesk_auth"},
      {"pending_cookie", "vesk_auth_pending"},
      {"session_lifetime", std::to_string(kLifetime)},
      {"web_admin_url", web_admin.base_url()},
      {"google_auth_url", google.auth_url()},
      {"google_token_url", google.token_url()},
      {"google_userinfo_url", google.userinfo_url()},
  };
  // setenv with overwrite 1 replaces any value already in the environment or in .env, because the
  // settings read the environment first.
  for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);

  vesk::log::auth()->sinks().push_back(sink());

  auto options = [this](fs::path templates) {
    routers::AuthOptions o;
    o.templates_dir = std::move(templates);
    // The clock reads now_ atomically, since router threads read it while the test thread calls
    // set_now.
    o.clock = [this] { return now_.load(); };
    services::WebAdminTarget target;
    target.base_url = web_admin.base_url();
    // Short enough that a stalled stand-in does not hold a test long.
    target.short_timeout = std::chrono::milliseconds(1500);
    o.web_admin = target;
    return o;
  };
  probe_ = std::make_unique<devstack::ServiceThread>(routers::build_auth_router(options(write_probe_templates())));
  // An empty templates path gives the router built for product_port().
  product_ = std::make_unique<devstack::ServiceThread>(routers::build_auth_router(options({})));
}

std::vector<LogLine> Stack::auth_log() const { return sink()->lines(); }

void Stack::reset() {
  google.reset();
  web_admin.reset();
  // The clock goes back to kEpoch, so tokens signed by pending_token have their intended age
  // again.
  now_ = kEpoch;
  sink()->clear();
}

// Applies each Set-Cookie in order. The name and value come from the text before the first ';'. A
// header with "; Max-Age=0" erases the cookie, and any other replaces it. A first pair without '='
// is skipped. For example, "vesk_auth=; Max-Age=0; Path=/" erases vesk_auth.
void CookieJar::apply(const RawResponse& response) {
  for (const auto& header : response.headers_named("Set-Cookie")) {
    auto semi = header.find(';');
    auto pair = header.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    auto name = pair.substr(0, eq);
    auto value = pair.substr(eq + 1);
    if (header.find("; Max-Age=0") != std::string::npos)
      cookies_.erase(name);
    else
      cookies_[name] = value;
  }
}

std::optional<std::string> CookieJar::get(const std::string& name) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

// Cookies are joined in map order, which is sorted by name, for example "a=1; b=2".
http::Params CookieJar::headers() const {
  if (cookies_.empty()) return {};
  std::string value;
  for (const auto& [k, v] : cookies_) {
    if (!value.empty()) value += "; ";
    value += k + "=" + v;
  }
  return {{"Cookie", value}};
}

std::string html_unescape(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                                                                {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  // Scans left to right, replacing the first entity that matches at each position. Text that is
  // not in the table, such as "&nbsp;", is copied unchanged. Each replacement consumes the whole
  // entity, so "&amp;lt;" gives "&lt;", not "<".
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, ch] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += ch;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Lines not of the form key=[...] are skipped, and a later line with the same key overwrites an
// earlier one.
std::map<std::string, std::string> probe(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + pos, end - pos);
    auto open = line.find("=[");
    if (open != std::string_view::npos && line.ends_with(']'))
      out[std::string(line.substr(0, open))] = html_unescape(line.substr(open + 2, line.size() - open - 3));
    pos = end + 1;
  }
  return out;
}

std::string target_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// The token is signed at kEpoch minus age, so while the stack clock is at kEpoch it is exactly age
// seconds old.
std::string pending_token(const http::Json& payload, std::int64_t age) {
  return routers::PendingSigner(kSecret).sign(payload, kEpoch - age);
}

}  // namespace vesk::testing::auth

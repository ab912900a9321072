/*
 * Loads the settings record from the process environment and an optional .env file. Keys from both
 * are lower-cased, and a value in the environment wins over one in the file. A missing key falls
 * back to a built-in default or throws SettingsError naming it. settings() builds one shared
 * instance on first use under a mutex and publishes it through an atomic pointer for later
 * lock-free reads.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

// The POSIX array of "NAME=value" strings, ended by a null pointer.
extern char** environ;

namespace vesk::config {
namespace {

// Deployment value of the OAuth client id, kept scrambled as shipped builds expect.
constexpr const char* kScrambledClientId = "bW9jLnRuZXRub2NyZXN1ZWxnb29nLnNwcGEua3NldmVyZW1udWQtMDAwMDAwMDAwMDAw";
constexpr const char* kDefaultRedirectUri = "http://localhost:2625/auth/callback";
constexpr const char* kDefaultWebAdminUrl = "https://webadmin.dunmere.example/api";
constexpr const char* kGoogleAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr const char* kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
constexpr const char* kGoogleUserinfoUrl = "https://www.googleapis.com/oauth2/v2/userinfo";

// Lower-cases byte by byte in the C locale. The cast to unsigned char keeps bytes above 0x7F valid
// arguments for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into `s`; an all-whitespace or empty input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The lead byte fixes the sequence length, and each continuation byte must match 10xxxxxx. For
// example, C3 A9 gives len 2 and cp = 0x03<<6 | 0x29 = 0xE9, which is accepted, while C0 80
// decodes to 0 in two bytes and is rejected as overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// Reverses a UTF-8 text by characters.
std::string reverse_utf8(std::string_view s) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    chars.push_back(s.substr(i, len));
    i += len;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return out;
}

class Sources {
 public:
  Sources(const std::map<std::string, std::string>& env, const std::filesystem::path& dotenv) {
    // Environment keys are lower-cased, so "FOO" and "foo" hold one key. The map lists "FOO" first
    // (F sorts before f), so lookup's last match keeps the value of "foo".
    for (const auto& [k, v] : env) env_.emplace_back(lower(k), v);
    std::ifstream in(dotenv, std::ios::binary);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      // A missing or unreadable .env file is skipped without error, leaving only the environment.
      for (auto& [k, v] : parse_dotenv(buf.str())) file_.emplace_back(lower(k), std::move(v));
    }
  }

  std::optional<std::string> find(const std::string& key) const {
    if (auto v = lookup(env_, key)) return v;
    return lookup(file_, key);
  }

 private:
  static std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& entries,
                                           const std::string& key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : entries)
      if (k == key) found = v;  // a later .env line for the same key wins
    return found;
  }
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::string>> file_;
};

// A key that is present is returned as written, even when empty, so an empty value counts as set.
// A required key passes std::nullopt as the fallback.
std::string text_field(const Sources& src, const std::string& key, const std::optional<std::string>& fallback) {
  if (auto v = src.find(key)) return *v;
  if (fallback) return *fallback;
  throw SettingsError(key, "Falta la configuración obligatoria '" + key + "' (entorno o .env)");
}

std::int64_t integer_field(const Sources& src, const std::string& key, std::int64_t fallback) {
  auto v = src.find(key);
  if (!v) return fallback;
  // Surrounding whitespace and one leading '+' are removed. from_chars must then consume all of
  // the text, so " +60 " gives 60, while "60s", an empty value and a number beyond int64 all
  // throw.
  auto t = trim(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    throw SettingsError(key,
                        "Valor inválido para '" + key + "': se esperaba un número entero de segundos, no '" + *v + "'");
  return out;
}

std::vector<std::string> list_field(const Sources& src, const std::string& key) {
  auto v = src.find(key);
  if (!v) return {};
  // Parsing with exceptions disabled marks bad JSON as discarded. A value such as ["a@x","b@x"] is
  // accepted; [1] or a bare string throws.
  auto doc = nlohmann::json::parse(*v, nullptr, false);
  std::vector<std::string> out;
  if (doc.is_discarded() || !doc.is_array())
    throw SettingsError(key, "Valor inválido para '" + key + "': se esperaba una lista JSON de textos");
  for (const auto& item : doc) {
    if (!item.is_string())
      throw SettingsError(key, "Valor inválido para '" + key + "': se esperaba una lista JSON de textos");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Whitespace is stripped first, and the remaining length must be a multiple of 4. EVP_DecodeBlock
// returns 3 bytes per block, padding included. For a block ending in "==", n is 3 and pad is 2,
// leaving 1 byte. A '=' anywhere before the final padding, a decode error or bytes that are not
// UTF-8 give "".
std::string _x(const std::string& scrambled) {
  std::string compact;
  for (char c : scrambled)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  if (compact.size() % 4 != 0) return {};
  std::string bytes(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  std::size_t pad = 0;
  if (!compact.empty() && compact.back() == '=')
    pad = (compact.size() >= 2 && compact[compact.size() - 2] == '=') ? 2 : 1;
  // Padding may only stand at the end.
  if (compact.find('=') != std::string::npos && compact.find('=') < compact.size() - pad) return {};
  bytes.resize(static_cast<std::size_t>(n) - pad);
  if (!valid_utf8(bytes)) return {};
  return reverse_utf8(bytes);
}

// Lines are split on '\n' and trimmed, which also drops the '\r' of CRLF files. Blank lines, '#'
// lines and lines without '=' are skipped. Keys and values are trimmed, and pairs keep file order
// with duplicates.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest(text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // UTF-8 BOM from Windows editors
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    // One pair of matching outer quotes is removed, so `export KEY = "a b"` gives ("KEY", "a b");
    // no escapes are processed and a mismatched pair is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

Settings::Settings() : Settings(process_environment(), ".env") {}

Settings::Settings(const std::map<std::string, std::string>& environment, const std::filesystem::path& dotenv) {
  Sources src(environment, dotenv);
  auto client_id = src.find("google_client_id");
  // A google_client_id that is present, even empty, replaces the built-in value; only an absent
  // key falls back to the unscrambled constant.
  google_client_id = client_id ? *client_id : _x(kScrambledClientId);
  // Fields are loaded in this order, so when several required keys are missing, the error names
  // google_client_secret first.
  google_client_secret = text_field(src, "google_client_secret", std::nullopt);
  google_redirect_uri = text_field(src, "google_redirect_uri", std::string(kDefaultRedirectUri));
  csrf_secret = text_field(src, "csrf_secret", std::nullopt);
  session_cookie = text_field(src, "session_cookie", std::string("vesk_auth"));
  pending_cookie = text_field(src, "pending_cookie", std::string("vesk_auth_pending"));
  // The default is 28800 seconds, which is 8 hours.
  session_lifetime = integer_field(src, "session_lifetime", 28800);
  admin_emails = list_field(src, "admin_emails");
  web_admin_url = text_field(src, "web_admin_url", std::string(kDefaultWebAdminUrl));
  google_auth_url = text_field(src, "google_auth_url", std::string(kGoogleAuthUrl));
  google_token_url = text_field(src, "google_token_url", std::string(kGoogleTokenUrl));
  google_userinfo_url = text_field(src, "google_userinfo_url", std::string(kGoogleUserinfoUrl));
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name appears twice.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Double-checked start-up. The acquire load pairs with the release store, so a reader that sees
// the pointer also sees a fully built record. If the Settings constructor throws, owner stays null
// and the lock is released, so a later call retries.
const Settings& settings() {
  static std::atomic<const Settings*> instance{nullptr};
  static std::mutex mutex;
  static std::unique_ptr<Settings> owner;
  if (const auto* s = instance.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(mutex);
  if (!owner) owner = std::make_unique<Settings>();  // throws: no instance is kept
  instance.store(owner.get(), std::memory_order_release);
  return *owner;
}

}  // namespace vesk::config

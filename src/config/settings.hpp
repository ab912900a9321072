#pragma once
// The process's one settings record: environment over .env over built-in defaults.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::config {

// A load failure; the message names the key at fault.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(std::string key, const std::string& message) : std::runtime_error(message), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

struct Settings {
  std::string google_client_id;
  std::string google_client_secret;
  std::string google_redirect_uri;
  std::string csrf_secret;
  std::string session_cookie;
  std::string pending_cookie;
  std::int64_t session_lifetime = 0;
  std::vector<std::string> admin_emails;
  std::string web_admin_url;
  // Google's endpoints; settings so that tests and the demo can point them at stand-ins.
  std::string google_auth_url;
  std::string google_token_url;
  std::string google_userinfo_url;

  // Loads from the process environment and `.env` in the working directory.
  Settings();
  // Loads from the given sources; keys of both maps are compared without case.
  Settings(const std::map<std::string, std::string>& environment, const std::filesystem::path& dotenv);
};

// Unscrambles a built-in value: Base64 of the reversed UTF-8 text. Any decoding failure gives "".
std::string _x(const std::string& scrambled);

// Parses the text of a .env file into key/value pairs (keys as written).
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// The single instance, loaded on first use; thread-safe. A failed load throws SettingsError
// and leaves no instance, so the next call tries again.
const Settings& settings();

// The process environment as a map (for the first load and for tests).
std::map<std::string, std::string> process_environment();

}  // namespace vesk::config

/*
 * Tests vesk::config::Settings, which is built from a key/value map standing in for the
 * environment plus a .env path. The map overrides the file, keys ignore case, unset settings take
 * defaults, and bad or missing values throw SettingsError naming the key. TempDir gives each test
 * a fresh folder for the .env. The process-wide settings() accessor instead reads the real
 * environment and the .env in the current folder. It throws while keys are missing, loads once,
 * and hands every thread the same instance.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.hpp"

namespace fs = std::filesystem;
using vesk::config::_x;
using vesk::config::Settings;
using vesk::config::SettingsError;

namespace {

// Each instance owns a fresh folder, removed with everything in it when the instance is destroyed.
class TempDir {
 public:
  TempDir() {
    // The process id separates processes, and counter_ separates several folders within one
    // process.
    path_ =
        fs::temp_directory_path() / ("vesk-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write_env(const std::string& text) const {
    auto p = path_ / ".env";
    // Binary mode keeps "\r\n" as written, so the CRLF line in DotenvSyntax reaches the parser
    // unchanged. Each call overwrites the previous .env.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The only two keys whose absence makes construction throw.
const std::map<std::string, std::string> kRequired = {{"google_client_secret", "gs"}, {"csrf_secret", "cs"}};

}  // namespace

TEST(Settings, RequiredKeysMissingFailNamingTheKey) {
  TempDir dir;
  for (const auto& [present, missing] : std::vector<std::pair<std::string, std::string>>{
           {"csrf_secret", "google_client_secret"}, {"google_client_secret", "csrf_secret"}}) {
    try {
      // No .env was written, so the map is the only source and the other key is missing.
      Settings s({{present, "v"}}, dir.path() / ".env");
      FAIL() << "load should fail without " << missing;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.key(), missing);
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    }
  }
}

TEST(Settings, DefaultsWhenOnlyTheSecretsAreGiven) {
  TempDir dir;
  // A .env path that does not exist is not an error; every other value falls back to its default.
  Settings s(kRequired, dir.path() / ".env");
  EXPECT_EQ(s.google_client_secret, "gs");
  EXPECT_EQ(s.csrf_secret, "cs");
  EXPECT_EQ(s.session_cookie, "vesk_auth");
  EXPECT_EQ(s.pending_cookie, "vesk_auth_pending");
  EXPECT_EQ(s.session_lifetime, 28800);
  EXPECT_TRUE(s.admin_emails.empty());
  EXPECT_EQ(s.google_redirect_uri, "http://localhost:2625/auth/callback");
  EXPECT_TRUE(s.web_admin_url.starts_with("https://"));
  EXPECT_TRUE(s.web_admin_url.ends_with("/api"));
  EXPECT_FALSE(s.google_client_id.empty());  // the unscrambled built-in value
  EXPECT_EQ(s.google_auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(s.google_token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(s.google_userinfo_url, "https://www.googleapis.com/oauth2/v2/userinfo");
}

TEST(Settings, EnvironmentBeatsDotenvAndKeysIgnoreCase) {
  TempDir dir;
  auto env = dir.write_env("SESSION_COOKIE=from_file\nGoogle_Client_Secret=file-secret\ncsrf_secret=file-csrf\n");
  // The key spellings differ in case between the two sources, and the map's value still wins.
  // google_client_secret comes only from the file.
  Settings s({{"Session_Cookie", "from_env"}, {"CSRF_SECRET", "env-csrf"}}, env);
  EXPECT_EQ(s.session_cookie, "from_env");
  EXPECT_EQ(s.csrf_secret, "env-csrf");
  EXPECT_EQ(s.google_client_secret, "file-secret");
}

TEST(Settings, DotenvSyntax) {
  TempDir dir;
  auto env = dir.write_env(
      "# comment line\n"
      "\n"
      "google_client_secret = \"quoted secret\"\r\n"
      "csrf_secret='single # not a comment'\n"
      "web_admin_url=https://admin.example/api/\n"
      "google_client_id=id-ñandú\n"
      "not_a_setting=whatever\n"
      "no equals sign here\n");
  // Blanks around "=" are trimmed and outer quotes are removed. A "#" inside quotes is kept, and
  // unknown keys or lines without "=" are ignored in both sources.
  Settings s({{"ALSO_NOT_A_SETTING", "x"}}, env);
  EXPECT_EQ(s.google_client_secret, "quoted secret");
  EXPECT_EQ(s.csrf_secret, "single # not a comment");
  EXPECT_EQ(s.web_admin_url, "https://admin.example/api/");  // trailing "/" kept as configured
  EXPECT_EQ(s.google_client_id, "id-ñandú");
}

TEST(Settings, ConvertedValues) {
  TempDir dir;
  struct Case {
    std::string line;
    bool ok;
    std::string key;
  };
  // session_lifetime must be a whole number. admin_emails must be a JSON array of strings. A
  // failure names the setting, not the line.
  const std::vector<Case> cases = {
      {"session_lifetime=900", true, ""},
      {"session_lifetime=8h", false, "session_lifetime"},
      {"session_lifetime=", false, "session_lifetime"},
      {"session_lifetime=1.5", false, "session_lifetime"},
      {R"(admin_emails=["a@x.com", "b@y.com"])", true, ""},
      {"admin_emails=a@x.com", false, "admin_emails"},
      {R"(admin_emails={"a": 1})", false, "admin_emails"},
      {R"(admin_emails=["a@x.com", 3])", false, "admin_emails"},
  };
  for (const auto& c : cases) {
    // Each case replaces the .env, so only that one line plus the two required keys from the map
    // are in effect.
    auto env = dir.write_env(c.line + "\n");
    try {
      Settings s(kRequired, env);
      EXPECT_TRUE(c.ok) << c.line;
      if (c.line.starts_with("session_lifetime")) {
        EXPECT_EQ(s.session_lifetime, 900);
      }
      if (c.line.starts_with("admin_emails")) {
        EXPECT_EQ(s.admin_emails, (std::vector<std::string>{"a@x.com", "b@y.com"}));
      }
    } catch (const SettingsError& e) {
      EXPECT_FALSE(c.ok) << c.line << ": " << e.what();
      EXPECT_EQ(e.key(), c.key);
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos);
    }
  }
}

TEST(Settings, UnscrambleBuiltInValues) {
  EXPECT_EQ(_x("Y2Jh"), "abc");  // base64("cba")
  EXPECT_EQ(_x("w7Fh"), "añ");   // base64("ña"): characters reversed, not bytes
  // Every failure gives an empty string instead of an exception: bad characters, a cut-off length,
  // bytes that are not UTF-8, or empty input.
  EXPECT_EQ(_x("not base64!"), "");
  EXPECT_EQ(_x("Y2J"), "");   // truncated
  EXPECT_EQ(_x("/w=="), "");  // byte 0xFF is not UTF-8
  EXPECT_EQ(_x(""), "");
}

// The process instance: a failed load keeps nothing, two racing readers share one instance.
TEST(Settings, SingleInstanceLoadedOnceAcrossThreads) {
  TempDir dir;
  auto old = fs::current_path();
  // settings() looks for .env in the current folder, which is process-wide, so the old folder is
  // put back at the end.
  fs::current_path(dir.path());
  ::unsetenv("GOOGLE_CLIENT_SECRET");
  ::unsetenv("CSRF_SECRET");
  // This failing first call must leave nothing cached, or the later calls would keep failing or
  // skip the .env written next.
  EXPECT_THROW(vesk::config::settings(), SettingsError);

  dir.write_env("google_client_secret=a\ncsrf_secret=b\n");
  std::vector<std::thread> threads;
  std::vector<const Settings*> seen(8);
  // The threads spin on go so that they all call settings() at nearly the same time and race on
  // the first load.
  std::atomic<bool> go = false;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) {
      }
      seen[i] = &vesk::config::settings();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->csrf_secret, "b");

  // Later changes to .env are not picked up: the instance is never reloaded.
  dir.write_env("google_client_secret=a\ncsrf_secret=changed\n");
  EXPECT_EQ(vesk::config::settings().csrf_secret, "b");
  fs::current_path(old);
}

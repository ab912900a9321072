// vesk-pending-token: the issuer's tool must make tokens the routes accept, from the same settings.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "routers/pending_token.hpp"

namespace vesk::routers {
namespace {

namespace fs = std::filesystem;

// Wraps the text in single quotes for a POSIX shell and turns each embedded quote into '\'' (close
// the quote, add an escaped quote, reopen it), so it's becomes 'it'\''s'. Spaces and non-ASCII
// text therefore reach the tool as one word.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// status stays -1 when popen fails or the tool does not end by exit. out holds stdout only, and
// err is read back from a file.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

class PendingTokenTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every executable lands in one folder, this test's own included.
    const char* bin = std::getenv("VESK_BIN_DIR");
    // When VESK_BIN_DIR is unset, the folder of the running test binary is used, found through the
    // Linux /proc/self/exe link.
    tool_ = (bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path()) / "vesk-pending-token";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // The process id and the test name keep concurrent runs and different tests from sharing a
    // folder, and so from sharing a .env.
    dir_ = fs::temp_directory_path() / ("vesk-pending-tool-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool in an empty folder with exactly the environment given.
  ToolRun run(const std::string& env, const std::vector<std::string>& args) {
    // env -i drops every inherited variable, so only the NAME=value words in env reach the tool.
    // env is pasted in unquoted, so each value must hold no spaces or shell characters. The cd
    // makes the tool's working folder the test's own, so any .env it reads is one the test wrote.
    std::string cmd = "cd " + quote(dir_.string()) + " && env -i " + env + " " + quote(tool_.string());
    for (const auto& a : args) cmd += " " + quote(a);
    // popen captures only stdout, so stderr goes to a file that is read after pclose.
    cmd += " 2>" + quote((dir_ / "stderr").string());
    ToolRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return r;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, pipe)) r.out.append(buf, n);
    int rc = ::pclose(pipe);
    // A tool killed by a signal reports -1, which no test case expects.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream err(dir_ / "stderr");
    std::stringstream ss;
    ss << err.rdbuf();
    r.err = ss.str();
    return r;
  }

  static std::string token_of(const ToolRun& r) {
    // Trailing CR and LF are removed so the printed line compares as the bare token.
    std::string t = r.out;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  fs::path tool_;
  fs::path dir_;
};

// Both keys are given because settings fail to load without either one. The lower-case names work
// because setting keys ignore case.
constexpr const char* kEnv = "csrf_secret=tool-secret google_client_secret=unused";

TEST_F(PendingTokenTool, PrintsATokenTheServerSideReads) {
  auto r = run(kEnv, {"--email", "ana@example.com", "--nombre", "José Núñez", "--csrf", "c-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto payload = PendingSigner("tool-secret").unsign(token_of(r));
  ASSERT_TRUE(payload) << r.out;
  EXPECT_EQ(*payload, (Json{{"email", "ana@example.com"}, {"nombre", "José Núñez"}, {"csrf", "c-1"}}));
  // A token checked against a different secret must fail, so the tool really signed with
  // csrf_secret.
  EXPECT_FALSE(PendingSigner("another secret").unsign(token_of(r)));
}

TEST_F(PendingTokenTool, WithoutCsrfThePayloadHasNone) {
  auto r = run(kEnv, {"--nombre", "Ana", "--email", "ana@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto payload = PendingSigner("tool-secret").unsign(token_of(r));
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->contains("csrf"));
}

TEST_F(PendingTokenTool, ReadsTheSecretFromDotEnvLikeTheServer) {
  // The upper-case key and the quoted value test the same .env reading the server uses. The empty
  // env string passes no variables at all.
  std::ofstream(dir_ / ".env") << "# settings\nCSRF_SECRET=\"from-dotenv\"\ngoogle_client_secret=x\n";
  auto r = run("", {"--email", "a@b.c", "--nombre", "A"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(PendingSigner("from-dotenv").unsign(token_of(r)));
  // The environment wins over .env, as for the server.
  r = run("csrf_secret=from-env", {"--email", "a@b.c", "--nombre", "A"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(PendingSigner("from-env").unsign(token_of(r)));
}

// Usage errors exit with 2 and a missing setting exits with 1. Each case must print nothing on
// stdout, so no partial token can leak out.
TEST_F(PendingTokenTool, RefusesBadArgumentsAndMissingSettings) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::string> args;
    int status;
    const char* err_holds;
  } cases[] = {
      {"no nombre", kEnv, {"--email", "a@b.c"}, 2, "Uso:"},
      {"value missing", kEnv, {"--email", "a@b.c", "--nombre"}, 2, "--nombre"},
      {"unknown option", kEnv, {"--email", "a@b.c", "--nombre", "A", "--rol", "admin"}, 2, "--rol"},
      {"no csrf_secret", "google_client_secret=x", {"--email", "a@b.c", "--nombre", "A"}, 1, "csrf_secret"},
  };
  for (const auto& c : cases) {
    auto r = run(c.env, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.err_holds), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace vesk::routers

/*
 * Tests how the port owner is found and stopped. parse_netstat_pid reads netstat text,
 * parse_tasklist_name reads the first CSV field, and WindowsCommandLookup runs netstat, then
 * tasklist, and taskkill for kills through a CommandRunner. Here a ScriptedRunner replays canned
 * answers and records each program, argument list, timeout and capture flag. make_qprocess_runner
 * is run against real shell commands, and parse_proc_net_listen_inodes reads /proc/net/tcp style
 * text.
 */
#include "launcher/port_guard.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

namespace vesk::launcher {
namespace {

// netstat -ano -p TCP as a Windows machine prints it.
constexpr const char* kNetstat =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1052\r\n"
    "  TCP    127.0.0.1:2625         127.0.0.1:51234        ESTABLISHED     4410\r\n"
    "  TCP    0.0.0.0:2625           0.0.0.0:0              LISTENING       7788\r\n"
    "  TCP    0.0.0.0:2625           0.0.0.0:0              LISTENING       9999\r\n";

struct NetstatCase {
  const char* name;
  std::string output;
  int port;
  std::optional<long long> pid;
};

class NetstatParse : public ::testing::TestWithParam<NetstatCase> {};

// From the cases: ":2625" matches as a substring anywhere in the line, even in ":26250" or a
// foreign address. The state must be exactly "LISTENING", and the last field must be a
// non-negative integer, with pid 0 accepted. A non-numeric last field on the first matching line
// gives no pid instead of moving on to the next line.
TEST_P(NetstatParse, FindsThePidOfTheFirstListeningLine) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_netstat_pid(c.output, c.port), c.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetstatParse,
    ::testing::Values(
        NetstatCase{"first_listening_line_wins", kNetstat, 2625, 7788},
        NetstatCase{"established_lines_are_skipped", "  TCP 127.0.0.1:2625 1.2.3.4:80 ESTABLISHED 12\n", 2625,
                    std::nullopt},
        NetstatCase{"longer_port_matches_too", "  TCP    0.0.0.0:26250   0.0.0.0:0   LISTENING   321\n", 2625, 321},
        NetstatCase{"port_text_anywhere_in_line", "  TCP    0.0.0.0:80   10.0.0.1:2625   LISTENING   55\n", 2625, 55},
        NetstatCase{"state_is_case_sensitive", "  TCP    0.0.0.0:2625   0.0.0.0:0   Listening   44\n", 2625,
                    std::nullopt},
        NetstatCase{"localised_state_does_not_match", "  TCP    0.0.0.0:2625   0.0.0.0:0   ABHÖREN   44\n", 2625,
                    std::nullopt},
        NetstatCase{"non_numeric_last_field",
                    "  TCP    0.0.0.0:2625   0.0.0.0:0   LISTENING   [svchost]\n"
                    "  TCP    0.0.0.0:2625   0.0.0.0:0   LISTENING   77\n",
                    2625, std::nullopt},
        NetstatCase{"negative_is_not_a_pid", "  TCP    0.0.0.0:2625   0.0.0.0:0   LISTENING   -3\n", 2625,
                    std::nullopt},
        NetstatCase{"pid_zero_is_read", "  TCP    0.0.0.0:2625   0.0.0.0:0   LISTENING   0\n", 2625, 0},
        NetstatCase{"unix_line_endings", "TCP 0.0.0.0:2625 0.0.0.0:0 LISTENING 8\nTCP x:2625 LISTENING 9\n", 2625, 8},
        NetstatCase{"port_needs_the_colon", "  TCP    0.0.0.0 2625   0.0.0.0:0   LISTENING   8\n", 2625, std::nullopt},
        NetstatCase{"empty_output", "", 2625, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Only a present, non-zero pid counts as identified.
TEST(ProcessInfo, PidZeroAndAbsentPidAreNotIdentified) {
  EXPECT_TRUE((ProcessInfo{42, "x.exe"}).identified());
  EXPECT_FALSE((ProcessInfo{0, "System Idle Process"}).identified());
  EXPECT_FALSE((ProcessInfo{std::nullopt, "?"}).identified());
}

// Takes the first field with its quotes removed, ignores commas inside quotes and reads only the
// first line; blank output gives "?", and text without quotes is returned whole without its CR LF.
TEST(TasklistParse, NameRules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\"python.exe\",\"7788\",\"Console\",\"1\",\"25,432 K\"\r\n", "python.exe"},
      {"", "?"},
      {"  \r\n \t", "?"},
      {"\"only-one-field.exe\"\r\n", "only-one-field.exe"},
      {"INFO: No tasks are running which match the specified criteria.\r\n",
       "INFO: No tasks are running which match the specified criteria."},
      // A comma inside a name is not the field separator.
      {"\"my,app.exe\",\"12\"", "my,app.exe"},
      {"no quotes at all", "no quotes at all"},
      {"\"a.exe\",\"1\"\r\n\"b.exe\",\"2\"\r\n", "a.exe"},
  };
  for (const auto& [output, name] : cases) EXPECT_EQ(parse_tasklist_name(output), name) << output;
}

// A runner that answers from a script and records what it was asked to run.
class ScriptedRunner : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    bool capture;
  };
  std::map<std::string, CommandResult> answers;
  // The call log lives in the fixture, because the runner itself is moved into the lookup.
  std::vector<Call>* calls;

  explicit ScriptedRunner(std::vector<Call>* log) : calls(log) {}
  CommandResult run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    bool capture) override {
    calls->push_back({program, args, timeout, capture});
    auto it = answers.find(program);
    // A program with no scripted answer gets a default CommandResult, which these tests treat as a
    // failed command.
    return it == answers.end() ? CommandResult{} : it->second;
  }
};

// A command that started, did not time out and exited with 0, with the given output.
CommandResult ok(std::string output) { return {true, false, 0, std::move(output)}; }

class WindowsCommands : public ::testing::Test {
 protected:
  std::vector<ScriptedRunner::Call> calls;
  ScriptedRunner* runner = nullptr;
  std::unique_ptr<WindowsCommandLookup> lookup;

  void SetUp() override {
    auto r = std::make_unique<ScriptedRunner>(&calls);
    // The raw pointer is kept after ownership moves to the lookup, so tests can still script
    // answers; it stays valid as long as the lookup does.
    runner = r.get();
    lookup = std::make_unique<WindowsCommandLookup>(std::move(r));
  }
};

TEST_F(WindowsCommands, RunsNetstatThenTasklistWithTheirExactArguments) {
  runner->answers["netstat"] = ok(kNetstat);
  runner->answers["tasklist"] = ok("\"node.exe\",\"7788\",\"Console\",\"1\",\"30,000 K\"\r\n");
  const ProcessInfo info = lookup->_get_pid_using_port(2625);
  EXPECT_EQ(info.pid, 7788);
  EXPECT_EQ(info.name, "node.exe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "netstat");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-ano", "-p", "TCP"}));
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(5));
  EXPECT_TRUE(calls[0].capture);
  EXPECT_EQ(calls[1].program, "tasklist");
  // tasklist filters on the pid that netstat found, here 7788, and asks for CSV output with no
  // header row.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/FI", "PID eq 7788", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(calls[1].timeout, std::chrono::seconds(3));
}

TEST_F(WindowsCommands, FailuresOfNetstatLeaveTheHolderUnknownWithoutTasklist) {
  // Not started, timed out and non-zero exit all end the lookup before tasklist runs, even though
  // the output holds a matching listener.
  for (CommandResult failed :
       {CommandResult{}, CommandResult{true, true, -1, kNetstat}, CommandResult{true, false, 1, kNetstat}}) {
    calls.clear();
    runner->answers["netstat"] = failed;
    const ProcessInfo info = lookup->_get_pid_using_port(2625);
    EXPECT_FALSE(info.pid.has_value());
    EXPECT_EQ(info.name, "?");
    EXPECT_EQ(calls.size(), 1u);
  }
}

TEST_F(WindowsCommands, NoListeningLineGivesUnknown) {
  runner->answers["netstat"] = ok("  TCP    0.0.0.0:135   0.0.0.0:0   LISTENING   1052\r\n");
  const ProcessInfo info = lookup->_get_pid_using_port(2625);
  EXPECT_FALSE(info.pid.has_value());
  EXPECT_EQ(info.name, "?");
  EXPECT_EQ(calls.size(), 1u);
}

// If tasklist fails, the pid is kept and the name becomes "proceso desconocido"; if it succeeds
// with blank output, the parser gives "?".
TEST_F(WindowsCommands, TasklistFailureKeepsThePid) {
  runner->answers["netstat"] = ok(kNetstat);
  for (CommandResult failed : {CommandResult{}, CommandResult{true, true, -1, ""}, CommandResult{true, false, 2, ""}}) {
    runner->answers["tasklist"] = failed;
    const ProcessInfo info = lookup->_get_pid_using_port(2625);
    EXPECT_EQ(info.pid, 7788);
    EXPECT_EQ(info.name, "proceso desconocido");
  }
  runner->answers["tasklist"] = ok("   \r\n");
  EXPECT_EQ(lookup->_get_pid_using_port(2625).name, "?");
}

// taskkill runs without capture, and only exit status 0 counts as a stop.
TEST_F(WindowsCommands, TaskkillAnswersByItsExitStatus) {
  runner->answers["taskkill"] = ok("");
  EXPECT_TRUE(lookup->_kill_pid(7788));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/F", "/PID", "7788"}));
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(5));
  EXPECT_FALSE(calls[0].capture);
  for (CommandResult failed :
       {CommandResult{}, CommandResult{true, true, -1, ""}, CommandResult{true, false, 128, ""}}) {
    runner->answers["taskkill"] = failed;
    EXPECT_FALSE(lookup->_kill_pid(7788));
  }
}

// Depends on sh and sleep being on the PATH.
TEST(QProcessRunner, ReportsOutputExitStatusStartFailureAndTimeOut) {
  auto runner = make_qprocess_runner();
  using namespace std::chrono_literals;
  const auto echoed = runner->run("sh", {"-c", "printf 'hola\\n'; echo ruido >&2; exit 3"}, 5s, true);
  EXPECT_TRUE(echoed.started);
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.exit_code, 3);
  // Exit 3 still counts as started and not timed out; only standard output is captured.
  EXPECT_EQ(echoed.output, "hola\n");  // standard error is discarded

  const auto missing = runner->run("/nonexistent/vesk-no-such-command", {}, 5s, true);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.succeeded());

  // The 200 ms limit ends the 30 s sleep, so the result reports started and timed out.
  const auto slow = runner->run("sleep", {"30"}, 200ms, false);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.succeeded());
}

// Ports are hex: 0A41 = 2625 and 6682 = 26242. State 0A is LISTEN and 01 is ESTABLISHED, so inode
// 5151 is skipped, and the IPv6 layout is read the same way.
TEST(ProcNetTcp, ListeningInodesOfThePort) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0A41 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:0A41 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 5151 1 0 20 4 30 10 "
      "-1\n"
      "   2: 0100007F:6682 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 6262 1 0 100 0 0 10 "
      "0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0A41 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 7373 1 0 100 0 0 10 0\n";
  EXPECT_EQ(parse_proc_net_listen_inodes(tcp, 2625), (std::vector<unsigned long long>{4242}));
  EXPECT_EQ(parse_proc_net_listen_inodes(tcp, 26242), (std::vector<unsigned long long>{6262}));
  EXPECT_EQ(parse_proc_net_listen_inodes(tcp6, 2625), (std::vector<unsigned long long>{7373}));
  EXPECT_TRUE(parse_proc_net_listen_inodes(tcp, 80).empty());
  EXPECT_TRUE(parse_proc_net_listen_inodes("", 2625).empty());
}

}  // namespace
}  // namespace vesk::launcher

#pragma once
// The port guard: is the portal's port free, who holds it, and stopping the holder.
// Parsing is kept apart from running commands so it can be checked with recorded output.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::launcher {

inline constexpr int REQUIRED_PORT = 2625;

// What the guard can tell about the process holding a port.
struct ProcessInfo {
  std::optional<long long> pid;
  std::string name;  // image name, "?" when nothing was found, "proceso desconocido" when lookup failed

  // A PID of 0 is the system idle pseudo-process: that tells the user nothing.
  bool identified() const { return pid.has_value() && *pid != 0; }
};

inline const std::string kUnknownName = "?";
inline const std::string kLookupFailedName = "proceso desconocido";

// Finds and stops the holder of a port. One implementation per operating system.
class PortOwnerLookup {
 public:
  virtual ~PortOwnerLookup() = default;
  virtual ProcessInfo _get_pid_using_port(int port) = 0;
  virtual bool _kill_pid(long long pid) = 0;
};

// The lookup for this operating system.
std::unique_ptr<PortOwnerLookup> make_port_owner_lookup();

// True when an IPv4 TCP socket can be bound to 0.0.0.0:port (no address reuse; never listens).
bool _port_is_free(int port);
// The module-level operations, through this system's lookup.
ProcessInfo _get_pid_using_port(int port);
bool _kill_pid(long long pid);

// --- netstat / tasklist output (Windows) -------------------------------------------------

// The PID of the first "LISTENING" line that holds ":<port>" anywhere. Absent when no line
// matches or the matching line's last field is not a decimal integer.
std::optional<long long> parse_netstat_pid(std::string_view output, int port);
// The image name from `tasklist /FO CSV /NH` output: "?" for a blank answer, else the first field.
std::string parse_tasklist_name(std::string_view output);

// Runs one command with a time-out; how is up to the caller (QProcess in the product).
struct CommandResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string output;  // standard output, already decoded to UTF-8
  bool succeeded() const { return started && !timed_out && exit_code == 0; }
};
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Standard error is always discarded; standard output is captured only when asked.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout, bool capture_output) = 0;
};
// Runs commands with QProcess, decoding output in the system's default encoding.
std::unique_ptr<CommandRunner> make_qprocess_runner();

// The Windows lookup: netstat, tasklist and taskkill through the given runner.
class WindowsCommandLookup : public PortOwnerLookup {
 public:
  explicit WindowsCommandLookup(std::unique_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  ProcessInfo _get_pid_using_port(int port) override;
  bool _kill_pid(long long pid) override;

 private:
  std::unique_ptr<CommandRunner> runner_;
};

// --- /proc/net/tcp (Linux) ------------------------------------------------------------

// Socket inodes of the sockets listening on the port, from the text of /proc/net/tcp or tcp6.
std::vector<unsigned long long> parse_proc_net_listen_inodes(std::string_view table, int port);

}  // namespace vesk::launcher

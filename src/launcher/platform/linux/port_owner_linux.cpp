// Linux has no netstat -ano/tasklist/taskkill: we read /proc for the same answers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/port_guard.hpp"

namespace vesk::launcher {
namespace {

namespace fs = std::filesystem;

// ok reports only whether the file opened; the text is whatever could be read, and empty when it
// did not open.
std::string read_file(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<long long> process_ids() {
  std::vector<long long> pids;
  std::error_code ec;
  // The error_code form makes an unreadable /proc yield an empty list instead of throwing; only
  // all-digit names are process directories.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      pids.push_back(std::stoll(name));
  }
  // Sorted so that the lookup reports the lowest matching process id when several processes share
  // the socket.
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool holds_socket(long long pid, const std::vector<std::string>& wanted) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    // A descriptor link to a socket reads "socket:[inode]", which matches the strings built from
    // the listen tables.
    const auto target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return true;
  }
  return false;  // also when we may not look (another user's process)
}

// Gone, or only a zombie waiting for its parent: either way it no longer holds the port.
bool has_ended(long long pid) {
  // Signal 0 only checks existence; ESRCH means there is no such process, while EPERM means it
  // still exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  bool ok = false;
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat", ok);
  if (!ok) return true;
  const auto paren = stat.rfind(')');
  // The state letter follows the last ")" and a space, because the command name in parentheses may
  // itself contain ")" or spaces; "123 (a) b) Z ..." yields Z.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool wait_until_ended(long long pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ProcfsLookup : public PortOwnerLookup {
 public:
  ProcessInfo _get_pid_using_port(int port) override {
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      bool ok = false;
      const std::string text = read_file(table, ok);
      if (!ok) continue;
      // Both the IPv4 and IPv6 tables are read; the inodes of listening sockets on the port become
      // descriptor link targets.
      for (auto inode : parse_proc_net_listen_inodes(text, port))
        sockets.push_back("socket:[" + std::to_string(inode) + "]");
    }
    if (sockets.empty()) return {std::nullopt, kUnknownName};

    for (long long pid : process_ids()) {
      if (!holds_socket(pid, sockets)) continue;
      bool ok = false;
      std::string name = read_file(fs::path("/proc") / std::to_string(pid) / "comm", ok);
      // The owner is known, but its comm file could not be opened.
      if (!ok) return {pid, kLookupFailedName};
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      return {pid, name.empty() ? kUnknownName : name};
    }
    return {std::nullopt, kUnknownName};
  }

  bool _kill_pid(long long pid) override {
    // kill() reads 0 and negative numbers as process groups (-1: everything we may signal).
    if (pid <= 0 || pid == static_cast<long long>(::getpid())) return false;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
    // SIGTERM first with 1.5 s to end, then SIGKILL with another 1.5 s; ESRCH from SIGKILL means
    // the process ended in between.
    if (wait_until_ended(pid, std::chrono::milliseconds(1500))) return true;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno == ESRCH;
    return wait_until_ended(pid, std::chrono::milliseconds(1500));
  }
};

}  // namespace

std::unique_ptr<PortOwnerLookup> make_port_owner_lookup() { return std::make_unique<ProcfsLookup>(); }

}  // namespace vesk::launcher

/*
 * Implements the port checks and parses the text that netstat, tasklist and /proc/net/tcp produce.
 * Small helpers split text into lines and whitespace-separated fields and parse numbers only when
 * the whole string is one. The parsers build on them and return empty results instead of failing.
 * WindowsCommandLookup runs netstat to find the PID listening on the port, tasklist for its name
 * and taskkill to stop it, all through the injected CommandRunner. The free functions build a
 * fresh lookup for this system on each call.
 */
#include "launcher/port_guard.hpp"

#include <charconv>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vesk::launcher {
namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// Breaks on \n, \r or \r\n. Empty lines in the middle are kept, but a final break adds no empty
// line. Example: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // "\r\n" is one break, like the line endings netstat writes.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

// Fields are separated by runs of whitespace, and leading or trailing space is ignored; a blank
// line yields no fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = line.find_first_not_of(kSpace, end);
  }
  return fields;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips any of chars from both ends; when every character is stripped, the result is an empty
// view.
std::string_view trim(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

}  // namespace

bool _port_is_free(int port) {
  // Plain open + bind: the acceptor's convenience constructor would set SO_REUSEADDR,
  // which would let us "bind" next to a socket in TIME_WAIT and lie about the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  if (ec) return false;
  acceptor.bind({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
  acceptor.close();
  return !ec;
}

ProcessInfo _get_pid_using_port(int port) { return make_port_owner_lookup()->_get_pid_using_port(port); }

bool _kill_pid(long long pid) { return make_port_owner_lookup()->_kill_pid(pid); }

std::optional<long long> parse_netstat_pid(std::string_view output, int port) {
  const std::string needle = ":" + std::to_string(port);
  for (std::string_view line : split_lines(output)) {
    // A plain text search on purpose: ":26250" matches too, and only the English state counts.
    if (line.find(needle) == std::string_view::npos || line.find("LISTENING") == std::string_view::npos) continue;
    auto fields = split_fields(line);
    // The line contains the needle, which is not whitespace, so it has at least one field and
    // back() is valid.
    const std::string_view last = fields.back();
    // This rejects a sign or any other non-digit that from_chars would accept or stop at.
    for (char c : last)
      if (c < '0' || c > '9') return std::nullopt;
    return parse_number<long long>(last);
  }
  return std::nullopt;
}

// Trims whitespace, then quotes, then cuts at the first "," between fields. Example:
// "\"app.exe\",\"1234\",..." gives app.exe.
std::string parse_tasklist_name(std::string_view output) {
  std::string_view text = trim(output, kSpace);
  if (text.empty()) return kUnknownName;
  text = trim(text, "\"");
  const auto cut = text.find("\",\"");
  return std::string(cut == std::string_view::npos ? text : text.substr(0, cut));
}

ProcessInfo WindowsCommandLookup::_get_pid_using_port(int port) {
  using namespace std::chrono_literals;
  // On any netstat failure, or when no line matches, the result is an absent PID with the name
  // "?".
  const CommandResult netstat = runner_->run("netstat", {"-ano", "-p", "TCP"}, 5s, true);
  if (!netstat.succeeded()) return {std::nullopt, kUnknownName};
  const auto pid = parse_netstat_pid(netstat.output, port);
  if (!pid) return {std::nullopt, kUnknownName};

  const CommandResult tasklist =
      runner_->run("tasklist", {"/FI", "PID eq " + std::to_string(*pid), "/FO", "CSV", "/NH"}, 3s, true);
  // When the PID is known but tasklist fails, the PID is kept with the lookup-failed name, so the
  // dialog can still offer to stop it.
  if (!tasklist.succeeded()) return {pid, kLookupFailedName};
  return {pid, parse_tasklist_name(tasklist.output)};
}

bool WindowsCommandLookup::_kill_pid(long long pid) {
  using namespace std::chrono_literals;
  // /F forces termination. The output is not captured; only the exit status counts.
  return runner_->run("taskkill", {"/F", "/PID", std::to_string(pid)}, 5s, false).succeeded();
}

// Skips the title line. A row is kept when its state field is 0A, the hex port after the last
// colon of its local address equals port, and its inode (field 9) is nonzero. Example: local
// "00000000:0A41" gives 0x0A41 = 2625.
std::vector<unsigned long long> parse_proc_net_listen_inodes(std::string_view table, int port) {
  constexpr std::string_view kListen = "0A";
  std::vector<unsigned long long> inodes;
  bool header = true;
  for (std::string_view line : split_lines(table)) {
    if (header) {  // the column titles
      header = false;
      continue;
    }
    auto fields = split_fields(line);
    if (fields.size() < 10 || fields[3] != kListen) continue;
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = parse_number<unsigned>(local.substr(colon + 1), 16);
    if (!local_port || *local_port != static_cast<unsigned>(port)) continue;
    if (auto inode = parse_number<unsigned long long>(fields[9]); inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

}  // namespace vesk::launcher

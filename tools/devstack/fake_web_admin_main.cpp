// fake-web-admin: the stand-in web-admin service as a process, for the demo and benchmarks.
//
//   fake-web-admin [--port N] [--user EMAIL[:ROL[:NOMBRE]]]... [--session TOKEN[:ROL]]...
//                  [--accesos FILE.json] [--pending EMAIL]...
//
// Prints "web_admin_url=<url>" once it listens, then serves until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devstack/fake_web_admin.hpp"

namespace {

// Splits only at the first max_parts - 1 separators and keeps the rest whole, so "a@b:admin:Ana:X"
// with 3 gives "a@b", "admin", "Ana:X"; text without a separator gives one part, never none.
std::vector<std::string> split(const std::string& text, char sep, std::size_t max_parts) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    auto at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Exit status 2 marks a bad command line, apart from 1 for a failed listen.
int usage(const char* why) {
  std::cerr << "fake-web-admin: " << why << "\n"
            << "usage: fake-web-admin [--port N] [--user EMAIL[:ROL[:NOMBRE]]]... [--session TOKEN[:ROL]]...\n"
            << "                      [--accesos FILE.json] [--pending EMAIL]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using vesk::devstack::FakeWebAdmin;
  // Blocks SIGINT and SIGTERM before any thread starts, so threads created later inherit the mask
  // and the signals stay pending for sigwait below instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::uint16_t port = 0;
  std::vector<std::string> users, sessions, pending;
  std::string accesos_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // Every option takes a value, so an option in last position has none and is rejected.
    if (i + 1 >= argc) return usage("missing value");
    std::string value(argv[++i]);
    if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--user") {
      users.push_back(value);
    } else if (arg == "--session") {
      sessions.push_back(value);
    } else if (arg == "--accesos") {
      accesos_file = value;
    } else if (arg == "--pending") {
      pending.push_back(value);
    } else {
      return usage("unknown option");
    }
  }

  std::unique_ptr<FakeWebAdmin> owner;
  try {
    // The constructor binds the port, so a busy or refused port surfaces here as an exception.
    owner = std::make_unique<FakeWebAdmin>(port);
  } catch (const std::exception& e) {
    std::cerr << "fake-web-admin: cannot listen on port " << port << ": " << e.what() << "\n";
    return 1;
  }
  auto& wa = *owner;
  for (const auto& u : users) {
    // With at most three parts, a NOMBRE may itself contain ':'.
    auto p = split(u, ':', 3);
    wa.add_user(p[0], p.size() > 1 ? p[1] : "invitado", p.size() > 2 ? p[2] : "");
  }
  for (const auto& s : sessions) {
    auto p = split(s, ':', 2);
    wa.add_session(p[0], p.size() > 1 ? p[1] : "invitado");
  }
  for (const auto& e : pending) wa.add_pending(e);
  if (!accesos_file.empty()) {
    std::ifstream in(accesos_file);
    std::stringstream text;
    text << in.rdbuf();
    auto catalogue = vesk::http::Json::parse(text.str(), nullptr, false);
    // Checked after reading, so a missing file fails here as well as malformed JSON.
    if (!in || catalogue.is_discarded()) return usage("cannot read the catalogue file as JSON");
    wa.set_accesos(std::move(catalogue));
  }

  std::cout << "web_admin_url=" << wa.base_url() << std::endl;

  // Nobody reads the request log of a standalone fake: keep it from growing under load.
  std::atomic<bool> stop = false;
  // Empties the request log every 200 ms until stop is set.
  std::thread janitor([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      wa.clear_requests();
    }
  });
  int sig = 0;
  // Waits until one of the blocked signals arrives; the janitor then ends within about 200 ms, and
  // owner shuts the server down on return.
  sigwait(&stop_signals, &sig);
  stop = true;
  janitor.join();
  return 0;
}

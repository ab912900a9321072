// fake-google: the sign-in provider stand-in as a process, for the demo.
//
//   fake-google [--port N] [--email EMAIL] [--name NAME] [--client ID:SECRET] [--deny ERROR]
//
// Every sign-in chooses the one account given (default ana@example.com). --client makes it refuse
// other client ids and secrets; --deny sends every browser back with ?error=ERROR.
// Prints the three google_*_url settings once it listens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "devstack/fake_google.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "fake-google: " << why << "\n"
            << "usage: fake-google [--port N] [--email EMAIL] [--name NAME] [--client ID:SECRET] [--deny ERROR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int port = 0;
  std::string email = "ana@example.com", name = "Ana Ejemplo", client, deny;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (i + 1 >= argc) return usage("missing value");
    std::string value(argv[++i]);
    if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (const std::exception&) {
        port = -1;
      }
      if (port < 0 || port > 65535) return usage("bad port");
    } else if (arg == "--email") {
      email = value;
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--client") {
      client = value;
    } else if (arg == "--deny") {
      deny = value;
    } else {
      return usage("unknown option");
    }
  }

  vesk::devstack::FakeGoogle google(static_cast<std::uint16_t>(port));
  vesk::http::Json profile = {{"id", "100000000000000000001"}, {"email", email}, {"verified_email", true}};
  if (!name.empty()) profile["name"] = name;
  google.set_profile(profile);
  if (!client.empty()) {
    auto colon = client.find(':');
    if (colon == std::string::npos) return usage("--client wants ID:SECRET");
    google.set_client(client.substr(0, colon), client.substr(colon + 1));
  }
  if (!deny.empty()) google.set_authorization_error(deny);

  std::cout << "google_auth_url=" << google.auth_url() << "\n"
            << "google_token_url=" << google.token_url() << "\n"
            << "google_userinfo_url=" << google.userinfo_url() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}

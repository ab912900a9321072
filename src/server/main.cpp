// vesk-server: the portal without a window; logs to the terminal.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>

#include "server/server_host.hpp"

namespace {
// Only for tests and benchmarks that cannot take 2625: `--port N`.
std::uint16_t port_from_args(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--port") return static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
  return vesk::server::REQUIRED_PORT;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::server;
  // Block the stop signals here so that only the waiting thread below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  HostOptions options;
  options.base_dir = base_dir();
  options.port = port_from_args(argc, argv);
  std::atomic<bool> failed = false;
  ServerHost host(options, HostCallbacks{
                               [&](HostStatus s) {
                                 if (s == HostStatus::error) failed = true;
                               },
                               [](const std::string& text, const std::string&) { std::cerr << text << std::endl; },
                           });
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (failed) return;
    std::cerr << "INFO:     Shutting down (signal " << sig << ")" << std::endl;
    host.stop();
  });
  host.run();
  if (failed) {
    // Nothing was served: wake the signal thread so the process can end. SIGTERM is blocked in every thread: it only
    // ends the signal thread's sigwait.
    pthread_kill(signals.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  }
  signals.join();
  return failed ? 1 : 0;
}

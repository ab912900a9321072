#pragma once
// The start-up sequence: port guard, then the monitor window.
#include <functional>

#include "launcher/port_guard.hpp"

namespace vesk::launcher {

struct Startup {
  int port = REQUIRED_PORT;
  std::function<bool(int)> port_is_free;            // empty: _port_is_free
  std::function<bool()> show_port_conflict_dialog;  // empty: _show_port_conflict_dialog()
  std::function<void()> run_monitor_window;         // empty: ServerPanel().run()
};

// Returns when the program is to end.
void main(const Startup& startup = {});

// The base directory: where the executable lies.
std::string _base_dir();

// Why this Linux session cannot show windows, or "" when it can.
std::string missing_display_reason();

}  // namespace vesk::launcher

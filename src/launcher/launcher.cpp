/*
 * Runs the start-up sequence: it checks the required port, offers the conflict dialog when the
 * port is taken, and then runs the monitor window until it closes. Each step goes through a
 * Startup hook when one is set, so tests can replace it.
 */
#include "launcher/launcher.hpp"

#include <cstdlib>

#include "launcher/port_conflict_dialog.hpp"
#include "launcher/server_panel.hpp"

namespace vesk::launcher {

void main(const Startup& startup) {
  const bool free = startup.port_is_free ? startup.port_is_free(startup.port) : _port_is_free(startup.port);
  if (!free) {
    const bool freed =
        startup.show_port_conflict_dialog ? startup.show_port_conflict_dialog() : _show_port_conflict_dialog();
    // The dialog reported that the port was not freed, so the program ends without opening a
    // window.
    if (!freed) return;
  }
  if (startup.run_monitor_window) {
    startup.run_monitor_window();
    return;
  }
  ServerPanel panel;
  panel.run();
}

std::string _base_dir() { return server::base_dir().string(); }

std::string missing_display_reason() {
#if defined(__linux__)
  const auto empty = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  // Someone who chose a Qt platform (offscreen, vnc, ...) knows what they are doing.
  if (!empty("QT_QPA_PLATFORM")) return {};
  if (empty("DISPLAY") && empty("WAYLAND_DISPLAY"))
    return "no hay pantalla gráfica (DISPLAY y WAYLAND_DISPLAY sin definir)";
#endif
  return {};
}

}  // namespace vesk::launcher

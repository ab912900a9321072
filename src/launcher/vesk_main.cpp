// vesk: the desktop launcher.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "launcher/crash_handler.hpp"
#include "launcher/launcher.hpp"
#include "server/server_host.hpp"

int main(int argc, char** argv) {
  const std::string no_display = vesk::launcher::missing_display_reason();
  if (!no_display.empty()) {
    std::fprintf(stderr,
                 "vesk: %s.\n"
                 "El monitor necesita un escritorio. Para servir el portal sin ventana, ejecuta vesk-server\n"
                 "(en la misma carpeta que vesk); su registro sale por la terminal.\n",
                 no_display.c_str());
    return 1;
  }

  QApplication app(argc, argv);
  // Each window runs its own loop; closing one must not end the program by itself.
  QApplication::setQuitOnLastWindowClosed(false);
  vesk::launcher::QtDialogs dialogs;
  vesk::launcher::run_entry([] { vesk::launcher::main(); }, vesk::server::base_dir(), dialogs);
  // End at once: the server thread and any running diagnostic go with the process, and
  // nothing is torn down underneath them.
  std::fflush(nullptr);
  std::_Exit(0);
}

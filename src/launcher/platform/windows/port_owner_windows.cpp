/*
 * Supplies the Windows port-owner lookup, which runs its commands through QProcess.
 */
#include "launcher/port_guard.hpp"

namespace vesk::launcher {

std::unique_ptr<PortOwnerLookup> make_port_owner_lookup() {
  return std::make_unique<WindowsCommandLookup>(make_qprocess_runner());
}

}  // namespace vesk::launcher

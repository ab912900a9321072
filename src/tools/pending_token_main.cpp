// vesk-pending-token: prints a pending-user token that /solicitar-acceso accepts, signed with
// the csrf_secret of the same settings the server reads (environment, then .env here).
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "routers/pending_token.hpp"

namespace {

// Help text, printed to stdout for -h or --help and to stderr after any argument error; it warns
// that a token made without --csrf gets its form submission refused.
constexpr const char* kUsage =
    "Uso: vesk-pending-token --email CORREO --nombre NOMBRE [--csrf VALOR]\n"
    "Imprime un token para la cookie de solicitud de acceso, firmado con csrf_secret.\n"
    "Sin --csrf el token no lleva valor anti-falsificación y el envío del formulario se rechaza.\n";

// Prints the optional problem line and then the help text, and returns exit status 2 so that
// callers can write `return usage(...)`. Argument errors therefore exit with 2, while
// configuration or signing failures exit with 1.
int usage(const char* problem) {
  if (problem) std::cerr << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> email, nombre, csrf;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Picks the optional that the next argv entry fills, or nullptr for an unknown flag. Repeating
    // a flag overwrites its earlier value, so the last one wins.
    std::optional<std::string>* target = arg == "--email"    ? &email
                                         : arg == "--nombre" ? &nombre
                                         : arg == "--csrf"   ? &csrf
                                                             : nullptr;
    if (!target) return usage(("Argumento desconocido: " + arg).c_str());
    // A flag given as the last argument has no value after it; this check comes before `++i` so
    // argv is never read past argc.
    if (i + 1 >= argc) return usage(("Falta el valor de " + arg).c_str());
    *target = argv[++i];
  }
  // Only email and nombre are required; csrf stays optional.
  if (!email || !nombre) return usage("Faltan --email o --nombre");

  try {
    const auto& s = vesk::config::settings();
    vesk::routers::Json payload = vesk::routers::Json::object();
    payload["email"] = *email;
    payload["nombre"] = *nombre;
    // The csrf key is added only when --csrf was given, so an absent key and an empty value reach
    // the signer as different payloads.
    if (csrf) payload["csrf"] = *csrf;
    // Prints the token with a trailing newline, ready to be pasted as the pending cookie's value.
    std::cout << vesk::routers::PendingSigner(s.csrf_secret).sign(payload) << "\n";
  } catch (const vesk::config::SettingsError& e) {
    std::cerr << "Error leyendo configuración (.env): " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    // A text that is not valid UTF-8 cannot go into the JSON payload.
    std::cerr << "No se pudo firmar el token: " << e.what() << "\n";
    return 1;
  }
  // Exit status 0 is reached only after the token has been printed.
  return 0;
}

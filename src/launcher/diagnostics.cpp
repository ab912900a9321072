/*
 * Implements the monitor window's two connectivity checks. The internet test opens and closes a
 * raw TCP connection, with the connect bounded by a timer. The web-admin test GETs auth.php under
 * the configured base URL through the blocking HTTP client and counts any HTTP answer, even an
 * error status, as success. Each test logs a progress line and a result line, then shows one box.
 * Network and settings errors become failure text rather than exceptions.
 */
#include "launcher/diagnostics.hpp"

#include <exception>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/settings.hpp"
#include "http/client.hpp"

namespace vesk::launcher {
namespace {

namespace asio = boost::asio;

// Connects and closes again; answers the failure's message, or nothing on success.
std::optional<std::string> probe_tcp(const std::string& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
  // Only a dotted IPv4 literal is accepted; a host name fails here with the parser's message,
  // before any socket exists.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return ec.message();

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io);
  // would_block marks "not finished yet"; the connect handler overwrites it with the real outcome.
  boost::system::error_code result = asio::error::would_block;
  bool timed_out = false;
  socket.async_connect({ip, port}, [&](const boost::system::error_code& e) {
    result = e;
    timer.cancel();
  });
  timer.expires_after(timeout);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e) return;  // cancelled: the connect finished first
    timed_out = true;
    // Closing the socket makes the pending connect complete with an abort error, which lets
    // io.run() return; timed_out then takes precedence over that error.
    socket.close();
  });
  io.run();
  if (timed_out) return std::string("timed out");
  if (result) return result.message();
  socket.close(ec);
  return std::nullopt;
}

}  // namespace

std::string auth_probe_url(const std::string& base_url) {
  return !base_url.empty() && base_url.back() == '/' ? base_url + "auth.php" : base_url + "/auth.php";
}

void run_general_internet_test(const DiagnosticOptions& options, const LogFn& log, const BoxFn& box) {
  log("🌍 Probando conexión general a Internet (8.8.8.8)...", "info");
  std::optional<std::string> failure;
  try {
    failure = probe_tcp(options.internet_address, options.internet_port, options.internet_timeout);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    log("✅ EXITO: Conexión general a Internet establecida correctamente.", "ok");
    box(BoxKind::info, "Internet OK",
        "El servidor local SÍ tiene salida general a Internet.\n\n"
        "Si la Nube sigue fallando, el problema es específico con esa URL o el Firewall bloquea tu Nube, "
        "no tu Internet entero.");
    return;
  }
  log("❌ FALLO DIAGNÓSTICO: Sin salida a Internet general. (" + *failure + ")", "error");
  box(BoxKind::error, "Sin Internet",
      "El servidor local NO tiene acceso a Internet, o el Firewall local bloquea TODAS las conexiones "
      "externas del ejecutable.\n\nDetalle: " +
          *failure);
}

void run_web_admin_test(const DiagnosticOptions& options, const LogFn& log, const BoxFn& box) {
  log("📡 Probando conexión a la Nube (Web-Admin)...", "info");
  std::string base_url;
  try {
    // Reading the settings can throw; the test then logs the error and ends without showing a box.
    base_url = options.web_admin_url ? options.web_admin_url() : config::settings().web_admin_url;
  } catch (const std::exception& e) {
    log(std::string("Error leyendo configuración (.env): ") + e.what(), "error");
    return;
  }

  std::optional<http::ClientResult> result;
  std::string failure;
  try {
    http::ClientOptions client;
    client.timeout = options.web_admin_timeout;
    client.default_headers = {{"User-Agent", kDiagnosticUserAgent}};
    client.follow_redirects = true;
    result = http::fetch_blocking(auth_probe_url(base_url), client);
    // A transport failure leaves result set but not ok; its message becomes the failure text.
    if (!result->ok()) failure = result->failure().message;
  } catch (const std::exception& e) {
    // Cleared so that only the failure branch below can run.
    result.reset();
    failure = e.what();
  }

  if (result && result->ok()) {
    const auto& answer = result->response();
    const std::string code = std::to_string(answer.status);
    if (answer.is_success()) {
      log("✅ EXITO: Conectado a la nube. HTTP " + code, "ok");
      box(BoxKind::info, "Conexión Exitosa",
          "Se alcanzó exitosamente la Nube Administrativa en:\n\n" + base_url + "\n\nRespuesta HTTP: " + code);
    } else {
      // Any answer at all means the service is up; auth.php simply wants a POST.
      log("✅ EXITO: Servidor en línea (Respondió HTTP " + code + ")", "ok");
      box(BoxKind::info, "Conexión Exitosa",
          "Se conectó exitosamente a la Nube Administrativa en:\n\n" + base_url + "\n\nEl servidor respondió: " + code +
              " " + answer.reason);
    }
    return;
  }
  log("❌ FALLO DIAGNÓSTICO: No se pudo conectar a la Nube. (" + failure + ")", "error");
  box(BoxKind::error, "Error Crítico de Red",
      "No se pudo conectar a tu servidor PHP en la nube.\n\nURL Intentada: " + base_url +
          "\n\nRevisa tu internet, o corrige el archivo .env si la URL es incorrecta.\n\nDetalle: " + failure);
}

}  // namespace vesk::launcher

// devstack: every outside service of the portal, on loopback, in one process — for the demo
// and the browser tests.
//
//   devstack [--dir DIR] [--data FILE] [--portal-url URL] [--slow-ms N] [--control-port N]
//
// Starts the web-admin stand-in (people, roles, catalogue and pending requests from the data
// file), the sign-in provider stand-in, and sample monitors (value blocks, an SPA whose
// "/api/metrics" works, flat JSON, live figures, a slow one, a refusing one, ...). Writes
// DIR/.env with the settings that point the portal at them, and DIR/devstack.json with every
// URL once everything listens. Serves until SIGINT or SIGTERM.
//
// A small control service (its URL is in devstack.json) lets tests and curious people look
// inside and change things:
//   GET  /estado               reports and access requests received so far
//   POST /revocar              {"token": "..."}: the web-admin stops accepting that session
//   POST /accesos              body: the catalogue accesos.php answers from now on
//   POST /accesos/restaurar    back to the data file's catalogue
//   POST /monitor/variable     {"caido": true|false}: the "variable" monitor drops connections
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "devstack/fake_google.hpp"
#include "devstack/fake_monitors.hpp"
#include "devstack/fake_server.hpp"
#include "devstack/fake_web_admin.hpp"

#ifndef VESK_DEMO_DATA
#define VESK_DEMO_DATA "demo-data.json"
#endif

namespace {

namespace fs = std::filesystem;
using vesk::http::Json;
using namespace vesk::devstack;

// The same client pair is registered with the sign-in service through set_client and written into
// .env, so the portal's token exchange passes the client and secret checks; changing one without
// the other breaks sign-in.
constexpr const char* kClientId = "demo-client.apps.googleusercontent.com";
constexpr const char* kClientSecret = "demo-client-secret";

constexpr const char* kUsage =
    "usage: devstack [--dir DIR] [--data FILE] [--portal-url URL] [--slow-ms N] [--control-port N]\n"
    "  --dir DIR          where .env and devstack.json are written (default: ./demo)\n"
    "  --data FILE        people, roles, pending requests and catalogue (default: tools/devstack/demo-data.json)\n"
    "  --portal-url URL   the portal's address, for the sign-in redirect (default: http://localhost:2625)\n"
    "  --slow-ms N        how long the slow monitor takes to answer (default: 15000)\n"
    "  --control-port N   port of the control service (default: any free one)\n";

// Exit status 2 marks command-line and data-file errors, as opposed to 1 when the output files
// cannot be written.
int usage(const std::string& why) {
  std::cerr << "devstack: " << why << "\n" << kUsage;
  return 2;
}

// Each random byte becomes two hex digits, so random_hex(32) yields 64 characters.
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = rd() & 0xFF;
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string base_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The data file names monitors by placeholders, since their ports are only known now.
Json substitute(const Json& value, const std::vector<std::pair<std::string, std::string>>& vars) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& [name, replacement] : vars) {
      // The next search starts after the text just inserted, so a replacement that itself contains
      // the name is not rescanned forever.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + replacement.size()))
        text.replace(at, name.size(), replacement);
    }
    return text;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(substitute(item, vars));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = substitute(v, vars);
    return out;
  }
  return value;
}

// Returns the fallback both when the key is missing and when its value is not a string, e.g. a
// numeric "rol" becomes "invitado".
std::string text_of(const Json& object, const char* name, const std::string& fallback = "") {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Reply reply_of(unsigned status, std::string body, const char* content_type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = content_type;
  return r;
}

Reply json_reply(unsigned status, const Json& body) { return reply_of(status, body.dump()); }

Reply html_reply(std::string body) { return reply_of(200, std::move(body), "text/html; charset=utf-8"); }

// Writes to a ".tmp" sibling and then renames it over the target, so a script polling for the file
// never reads it half written. The inner scope closes the stream before the rename. A failed write
// throws runtime_error and a failed rename throws filesystem_error, and main catches both.
void write_file_atomically(const fs::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// Figures that drift with the clock, so the demo dashboard has something alive to show.
double drifting(double centre, double swing, double period_s, double phase) {
  using namespace std::chrono;
  // Seconds of wall-clock time since the epoch, so every process and every request sees the same
  // phase of the wave.
  double t = duration<double>(system_clock::now().time_since_epoch()).count();
  // The value swings between centre - swing and centre + swing, completing one cycle every
  // period_s seconds; e.g. drifting(38, 14, 90, 0) stays within 24 to 52 and repeats every 90 s.
  double v = centre + swing * std::sin(t / period_s * 2 * M_PI + phase);
  // Rounded to one decimal, matching what percent prints.
  return std::round(v * 10) / 10;
}

// Fixed notation with one decimal, e.g. 38.04 gives "38.0%" and 5 gives "5.0%".
std::string percent(double v) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << v << "%";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are blocked before any server thread starts, so every thread inherits the
  // mask. The signals then wait for sigwait at the end of main instead of ending the process
  // mid-write.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fs::path dir = "demo";
  fs::path data_file = VESK_DEMO_DATA;
  std::string portal_url = "http://localhost:2625";
  long slow_ms = 15000;
  int control_port = 0;
  // Every option except --help consumes the following argument as its value, so an unknown option
  // given last is reported as a missing value rather than as unknown.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value for " + std::string(arg));
    std::string value(argv[++i]);
    try {
      if (arg == "--dir")
        dir = value;
      else if (arg == "--data")
        data_file = value;
      else if (arg == "--portal-url")
        portal_url = value;
      else if (arg == "--slow-ms")
        slow_ms = std::stol(value);
      else if (arg == "--control-port")
        control_port = std::stoi(value);
      else
        return usage("unknown option " + std::string(arg));
    } catch (const std::exception&) {
      // std::stol and std::stoi throw on text that is not a number or is out of range, so
      // "--slow-ms abc" ends here.
      return usage("bad value for " + std::string(arg));
    }
  }
  while (!portal_url.empty() && portal_url.back() == '/') portal_url.pop_back();

  Json data;
  {
    std::ifstream in(data_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns malformed text into a discarded value, which fails
    // is_object below. A missing file leaves the stream failed, and the same message covers both
    // cases.
    data = Json::parse(text.str(), nullptr, false);
    if (!in || !data.is_object()) return usage("cannot read the data file " + data_file.string() + " as a JSON object");
  }

  // Monitors first: the catalogue points at them.
  FakeMonitors monitors(std::chrono::milliseconds(slow_ms), 1024);
  // Both servers are owned by monitors, and the references are valid only while monitors lives.
  FakeServer& main_monitor = monitors.server();
  FakeServer& second_monitor = monitors.other();
  // The "{caido}" entries and caido_url use this port, on which the program starts no server.
  const std::string down_base = base_of(unused_loopback_port());

  // The figures are computed at each request, so successive polls see them drift, each on its own
  // period (90, 150 and 600 s).
  main_monitor.on("GET", "/vivo", [](const RecordedRequest&) {
    return html_reply(value_block_page(
        {percent(drifting(38, 14, 90, 0)), percent(drifting(55, 10, 150, 1)), percent(drifting(62, 3, 600, 2))},
        "<p>5 activos</p>\n"));
  });
  // A fixed reply, built once when the route is registered.
  main_monitor.on("GET", "/cache", reply_of(200, flat_document(87.5, 61, 70)));
  main_monitor.on("GET", "/estado", reply_of(200, R"({"status": "up", "uptime_s": 86400})"));
  // Written by the control service's /monitor/variable handler and read by this monitor's handler,
  // hence atomic.
  std::atomic<bool> variable_down = false;
  main_monitor.on("GET", "/variable", [&variable_down](const RecordedRequest&) {
    if (variable_down) {
      Reply r;
      // A reply with drop set carries no status or body, which gives the "drops connections"
      // behaviour the control service toggles.
      r.drop = true;
      return r;
    }
    return reply_of(200, flat_document(25, 45, 65));
  });
  second_monitor.on("GET", "/ui", html_reply(spa_page()));
  second_monitor.on("GET", "/sin-cifras",
                    html_reply("<!doctype html><html><body><h2>Panel</h2><p>Todo en orden.</p></body></html>\n"));
  // Three plain pages that give catalogue entries something to link to.
  for (const auto& [path, title] : std::vector<std::pair<std::string, std::string>>{
           {"/panel/ventas", "Panel de ventas"}, {"/panel/inventario", "Inventario"}, {"/wiki", "Wiki interna"}}) {
    main_monitor.on("GET", path,
                    html_reply("<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>" + title +
                               "</title><body style=\"font-family:sans-serif\"><h1>" + title +
                               " (demo)</h1><p>Página de ejemplo servida por devstack.</p></body></html>\n"));
  }

  // The names the data file and POST /accesos bodies may use for ports known only now.
  const std::vector<std::pair<std::string, std::string>> vars = {{"{monitores}", base_of(main_monitor.port())},
                                                                 {"{monitores2}", base_of(second_monitor.port())},
                                                                 {"{caido}", down_base}};
  // A missing "accesos" becomes an empty catalogue. The substituted result is kept so that
  // /accesos/restaurar can return to it.
  const Json catalogue = substitute(data.value("accesos", Json::array()), vars);

  FakeWebAdmin web_admin;
  // Entries that are not objects are skipped. A missing email or name becomes an empty string, and
  // a missing role becomes "invitado".
  if (data.contains("usuarios") && data["usuarios"].is_array()) {
    for (const auto& u : data["usuarios"])
      if (u.is_object()) web_admin.add_user(text_of(u, "email"), text_of(u, "rol", "invitado"), text_of(u, "nombre"));
  }
  // Only string entries are taken as pending requests; anything else is ignored.
  if (data.contains("solicitudes_pendientes") && data["solicitudes_pendientes"].is_array()) {
    for (const auto& e : data["solicitudes_pendientes"])
      if (e.is_string()) web_admin.add_pending(e.get<std::string>());
  }
  web_admin.set_accesos(catalogue);

  FakeGoogle google;
  google.set_client(kClientId, kClientSecret);
  // Without a "cuenta_google" object, FakeGoogle keeps its built-in default profile. With one, the
  // profile is replaced whole, by only the four fields built here.
  if (data.contains("cuenta_google") && data["cuenta_google"].is_object()) {
    const auto& account = data["cuenta_google"];
    google.set_profile(Json{{"id", "100000000000000000001"},
                            {"email", text_of(account, "email", "ana@example.com")},
                            {"verified_email", true},
                            {"name", text_of(account, "name", "Ana Ejemplo")}});
  }

  // Port 0 lets the control service take any free port; its real URL then comes from
  // control.url().
  FakeServer control(static_cast<std::uint16_t>(control_port));
  // Snapshots of what the web-admin has recorded, turned into JSON on each request.
  control.on("GET", "/estado", [&](const RecordedRequest&) {
    Json reports = Json::array();
    for (const auto& r : web_admin.reports()) reports.push_back(Json{{"token", r.token}, {"datos", r.body}});
    Json requests = Json::array();
    for (const auto& s : web_admin.solicitudes())
      requests.push_back(Json{{"email", s.email}, {"nombre", s.nombre}, {"mensaje", s.mensaje}});
    return json_reply(200, Json{{"reportes", reports}, {"solicitudes", requests}});
  });
  control.on("POST", "/revocar", [&](const RecordedRequest& req) {
    auto body = Json::parse(req.body, nullptr, false);
    // Rejects a body that is not an object, and a "token" that is missing, empty or not a string.
    if (!body.is_object() || text_of(body, "token").empty()) return json_reply(400, Json{{"error", "falta token"}});
    web_admin.revoke(text_of(body, "token"));
    return json_reply(200, Json{{"ok", true}});
  });
  control.on("POST", "/accesos", [&](const RecordedRequest& req) {
    auto body = Json::parse(req.body, nullptr, false);
    // Any well-formed JSON is accepted, not only arrays, and it gets the same placeholder
    // substitution as the data file's catalogue.
    if (body.is_discarded()) return json_reply(400, Json{{"error", "el catálogo no es JSON"}});
    web_admin.set_accesos(substitute(body, vars));
    return json_reply(200, Json{{"ok", true}});
  });
  control.on("POST", "/accesos/restaurar", [&](const RecordedRequest&) {
    web_admin.set_accesos(catalogue);
    return json_reply(200, Json{{"ok", true}});
  });
  control.on("POST", "/monitor/variable", [&](const RecordedRequest& req) {
    auto body = Json::parse(req.body, nullptr, false);
    // Anything but an object with "caido": true, including an empty or malformed body, brings the
    // monitor back up.
    variable_down = body.is_object() && body.value("caido", false);
    return json_reply(200, Json{{"ok", true}, {"caido", variable_down.load()}});
  });

  // The portal's settings. The portal keeps its own .env beside its executable; this one is
  // read by scripts/run.sh and the browser tests, which hand it over as the environment.
  const std::string csrf_secret = random_hex(32);
  std::ostringstream env;
  env << "# Written by devstack: settings that point the portal at the loopback stand-ins.\n"
      << "google_client_id=" << kClientId << "\n"
      << "google_client_secret=" << kClientSecret << "\n"
      << "google_redirect_uri=" << portal_url << "/auth/callback\n"
      << "google_auth_url=" << google.auth_url() << "\n"
      << "google_token_url=" << google.token_url() << "\n"
      << "google_userinfo_url=" << google.userinfo_url() << "\n"
      << "web_admin_url=" << web_admin.base_url() << "\n"
      << "csrf_secret=" << csrf_secret << "\n"
      << "session_cookie=vesk_auth\n"
      << "pending_cookie=vesk_auth_pending\n"
      << "session_lifetime=28800\n";

  // The contents of devstack.json: every URL a test needs, plus the CSRF secret, which matches the
  // one written to .env.
  Json state{{"portal_url", portal_url},
             {"web_admin_url", web_admin.base_url()},
             {"google_auth_url", google.auth_url()},
             {"control_url", control.url()},
             {"monitores_url", base_of(main_monitor.port())},
             {"monitores2_url", base_of(second_monitor.port())},
             {"caido_url", down_base},
             {"csrf_secret", csrf_secret},
             {"env_file", fs::absolute(dir / ".env").string()}};
  // .env is written before devstack.json, so by the time a script sees devstack.json the settings
  // are already complete. Any filesystem error exits with status 1.
  try {
    fs::create_directories(dir);
    write_file_atomically(dir / ".env", env.str());
    // Last: its presence tells the waiting scripts that everything listens.
    write_file_atomically(dir / "devstack.json", state.dump(2) + "\n");
  } catch (const std::exception& e) {
    std::cerr << "devstack: " << e.what() << std::endl;
    return 1;
  }

  std::cout << "[devstack] web-admin simulado:   " << web_admin.base_url() << "\n"
            << "[devstack] Google simulado:      " << google.auth_url() << "\n"
            << "[devstack] monitores de ejemplo: " << base_of(main_monitor.port()) << ", "
            << base_of(second_monitor.port()) << "\n"
            << "[devstack] control:              " << control.url() << "/estado\n"
            << "[devstack] configuración:        " << fs::absolute(dir / ".env").string() << std::endl;

  // Tell what the portal sends, so the demo's log shows the reports and requests arriving.
  std::atomic<bool> stop = false;
  // The counters remember how many reports and requests have already been printed, so each poll
  // every 250 ms prints only entries that appeared since the last one.
  std::thread narrator([&] {
    std::size_t reports_seen = 0, requests_seen = 0;
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto reports = web_admin.reports();
      for (; reports_seen < reports.size(); ++reports_seen) {
        // The monitor count is the number of keys in datos.resultados; it stays 0 when either is
        // missing or not an object.
        const auto& datos = reports[reports_seen].body.value("datos", Json());
        std::size_t n = 0;
        if (datos.is_object() && datos.contains("resultados") && datos["resultados"].is_object())
          n = datos["resultados"].size();
        std::cout << "[devstack] reporte recibido en reporte.php (" << n << " monitores)" << std::endl;
      }
      auto requests = web_admin.solicitudes();
      for (; requests_seen < requests.size(); ++requests_seen)
        std::cout << "[devstack] solicitud de acceso recibida de " << requests[requests_seen].email << std::endl;
      // The request logs are never read here: keep them from growing all day.
      web_admin.clear_requests();
      main_monitor.clear_requests();
      second_monitor.clear_requests();
      control.clear_requests();
      google.clear_requests();
    }
  });

  int sig = 0;
  // Blocks until SIGINT or SIGTERM; this works only because the mask was set before any thread
  // started.
  sigwait(&stop_signals, &sig);
  stop = true;
  // The narrator sees stop within one sleep of 250 ms, so the join waits at most about that long.
  narrator.join();
  std::error_code ec;
  // Removing devstack.json keeps waiting scripts from taking a stopped stack for a running one.
  // The error_code overload means a file that is already gone does not throw.
  fs::remove(dir / "devstack.json", ec);
  return 0;
}

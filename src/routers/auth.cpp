/*
 * Serves the sign-in flow. /login shows a page with a Google link and sets a state cookie.
 * /auth/callback checks that state, trades Google's code for a profile, asks the web-admin service
 * to admit the address, and stores its token as the session cookie. /auth/logout ends the session.
 * /solicitar-acceso shows and submits an access request for the user named in a signed pending
 * cookie. One AuthGroup per router, shared by every handler lambda, holds the settings, templates,
 * signer and web-admin target. Refusals in the callback redirect to /login with an error code and
 * clear the state cookie, while unexpected upstream replies are thrown.
 */
#include "routers/auth.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "http/client.hpp"
#include "http/log.hpp"
#include "http/templates.hpp"
#include "routers/auth_crypto.hpp"
#include "routers/auth_state.hpp"
#include "routers/session.hpp"

namespace vesk::routers {

namespace asio = boost::asio;
using http::Request;
using http::Response;

std::filesystem::path get_resource_path(const std::filesystem::path& relative) {
  // A non-empty VESK_RESOURCE_DIR wins; for example, /opt/r with "templates" gives
  // /opt/r/templates. Otherwise the directory of the running executable is used, read through
  // /proc/self/exe, and the current directory is used when that link cannot be read.
  if (const char* dir = std::getenv("VESK_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir) / relative;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / relative;
}

namespace {

// This rule frames the log lines of each callback.
constexpr std::string_view kRule = "============================================================";
constexpr const char* kSecurityError = "Error de seguridad. Recarga la página.";
constexpr const char* kNotSent = "No se pudo enviar la solicitud. Intenta de nuevo más tarde.";

// Request-supplied text goes into log lines; a line break in it must not forge another line.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes below 0x20 and DEL become \x plus two hex digits. Bytes from 0x80 up pass through, so
    // UTF-8 text stays readable.
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// A missing parameter logs "(ausente)", while a present but empty one logs as empty.
std::string shown_param(const std::optional<std::string>& text) { return text ? shown(*text) : "(ausente)"; }

// The first `count` characters of UTF-8 text (a stray byte counts as one character).
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, 11110xxx gives 4, and anything else gives 1. For example, "ñab" with count 2 gives "ña",
    // which is three bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Continuation bytes are consumed only while they have the 10xxxxxx form, so a cut-short
    // sequence ends early instead of swallowing the next character.
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    i = j;
  }
  return std::string(text.substr(0, i));
}

std::string trim_ascii(std::string_view s) {
  // Only these six ASCII whitespace characters are trimmed; Unicode spaces stay.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower_ascii(std::string s) {
  // Only ASCII letters change, so UTF-8 multi-byte sequences are never altered.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The web-admin's answer for the log: every field but the token's value.
std::string describe(const services::WebAdminSession& session) {
  // For a rejected session only the error is logged.
  if (!session.admitted()) return fmt::format("{{error: '{}'}}", session.error);
  // The replace handler keeps invalid UTF-8 in expires from throwing while the line is logged.
  return fmt::format("{{token: [oculto], rol: '{}', expires: {}}}", shown(session.rol),
                     session.expires.dump(-1, ' ', false, http::Json::error_handler_t::replace));
}

// A JSON object from an upstream body, or a failure the callback does not catch.
http::Json json_object(const std::string& body, const char* what) {
  // Parsing without exceptions yields a discarded value for bad JSON. Arrays and scalars are
  // refused as well.
  auto value = http::Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    throw std::runtime_error(fmt::format("La respuesta de {} no es un objeto JSON", what));
  return value;
}

struct GoogleProfile {
  std::string email;  // lower-cased, trimmed, never empty
  std::string name;   // the profile's name, or the address
};

class AuthGroup {
 public:
  // settings_ keeps a reference, so the settings must outlive the group. build_auth_router passes
  // config::settings(). The web-admin target comes from the options when set, otherwise from the
  // settings.
  AuthGroup(const config::Settings& settings, AuthOptions options)
      : settings_(settings),
        templates_(options.templates_dir.empty() ? get_resource_path("templates") : options.templates_dir),
        _signer(settings.csrf_secret, kPendingSalt, std::move(options.clock)),
        web_admin_(options.web_admin ? *options.web_admin : services::WebAdminTarget::from_settings()),
        google_timeout_(options.google_timeout) {}

  asio::awaitable<Response> login_page(Request& request) {
    // Someone who is already signed in is sent to "/" without a new state.
    if (co_await get_current_user(request, web_admin_)) co_return Response::redirect("/");
    // A new state is made on every visit. Its value goes into Google's URL and its cookie value to
    // this browser, and the callback compares the two.
    auto state = _make_state(settings_.csrf_secret);
    std::string google_url = settings_.google_auth_url + "?" +
                             http::encode_form({{"client_id", settings_.google_client_id},
                                                {"redirect_uri", settings_.google_redirect_uri},
                                                {"response_type", "code"},
                                                {"scope", "openid email profile"},
                                                {"access_type", "online"},
                                                {"state", state.state},
                                                {"prompt", "select_account"}});
    auto error_msg = login_error_message(request.query("error"));
    http::Json context = {{"request", http::request_context(request)},
                          {"google_url", google_url},
                          {"error_msg", error_msg ? http::Json(*error_msg) : http::Json(nullptr)}};
    auto response = templates_.response("login.html", context);
    response.set_cookie(kStateCookie, state.cookie_value, kStateCookieMaxAge);
    co_return response;
  }

  asio::awaitable<Response> oauth_callback(Request& request) {
    auto log = vesk::log::auth();
    log->set_level(spdlog::level::trace);
    // A missing cookie becomes "", so the validation always compares two strings.
    const auto cookie_state = request.cookie(kStateCookie).value_or("");
    const auto state = request.query("state");
    const auto code = request.query("code");
    const auto google_error = request.query("error");
    // A code that is present but empty counts as missing.
    const bool has_code = code && !code->empty();

    log->info(kRule);
    log->info("[CALLBACK] Inicio del proceso OAuth2 callback");
    log->info(fmt::format("[CALLBACK] code presente: {}", has_code ? "True" : "False"));
    log->info(fmt::format("[CALLBACK] state recibido: {}", shown_param(state)));
    log->info(fmt::format("[CALLBACK] error de Google: {}", shown_param(google_error)));
    log->info(fmt::format("[CALLBACK] cookie_state: {}",
                          cookie_state.empty() ? std::string("(vacia)") : shown(first_chars(cookie_state, 20))));

    // Step 1: the state must be the one this browser's login page was given.
    const bool state_ok = _validate_state(cookie_state, state.value_or(""), settings_.csrf_secret);
    log->info(fmt::format("[PASO 1] Validación CSRF: {}", state_ok ? "OK" : "FALLO"));
    if (!state_ok) {
      log->warn("[PASO 1] State CSRF inválido -> redirigiendo a /login?error=invalid_state");
      // redirect_with_clear drops the state cookie, so each failure needs a fresh login page.
      co_return redirect_with_clear("invalid_state");
    }

    // Step 2: Google's verdict.
    log->info(fmt::format("[PASO 2] Verificando error de Google -> error={}, code={}", shown_param(google_error),
                          has_code ? "si" : "no"));
    // An error from Google takes precedence even when a code came along.
    if ((google_error && !google_error->empty()) || !has_code) {
      log->warn("[PASO 2] Error de Google o code faltante -> redirigiendo a /login?error=google_error");
      co_return redirect_with_clear("google_error");
    }

    // Steps 3 and 4: Google's token and profile; nothing back means "google_error".
    auto profile = co_await _google_profile(*code);
    // An empty result means Google gave no token or no address. Transport and parse failures
    // propagate out of the handler instead.
    if (!profile) co_return redirect_with_clear("google_error");
    const std::string& email = profile->email;
    const std::string& name = profile->name;

    // Step 5: the web-admin service decides who may enter.
    log->info(fmt::format("[PASO 5] Consultando web-admin para autenticar: {}", shown(email)));
    log->info(fmt::format("[PASO 5] WEB_ADMIN_URL configurada: {}", settings_.web_admin_url));
    auto session = co_await services::authenticate_with_web_admin(web_admin_, email, name);
    log->info(fmt::format("[PASO 5] Respuesta del web-admin: {}", describe(session)));
    // The network failure is checked before admitted(), so it gets its own code rather than
    // no_access.
    if (session.error == "cloud_offline") {
      log->error("[PASO 5] La petición al web-admin falló por error de red.");
      co_return redirect_with_clear("cloud_offline");
    }
    if (!session.admitted()) {
      log->warn(fmt::format("[PASO 5] Web-Admin RECHAZO al usuario '{}' -> redirigiendo a /login?error=no_access",
                            shown(email)));
      co_return redirect_with_clear("no_access");
    }
    // A token that cannot stand in a cookie would break (or inject into) our Set-Cookie header.
    if (session.token.empty() || !http::is_cookie_value(session.token)) {
      log->error(
          "[PASO 5] El token de sesión del web-admin no puede guardarse en una cookie -> redirigiendo a "
          "/login?error=cloud_offline");
      co_return redirect_with_clear("cloud_offline");
    }

    // Step 6: the session.
    const std::string next = _safe_next(request.query("next"));
    log->info(fmt::format("[PASO 6] Sesión aprobada. rol={} -> Creando cookie local", shown(session.rol)));
    // The state cookie is spent once the session is made, and the session cookie lives for the
    // configured lifetime.
    auto response = Response::redirect(next);
    response.delete_cookie(kStateCookie);
    response.set_cookie(settings_.session_cookie, session.token, settings_.session_lifetime);
    log->info(fmt::format("[PASO 6] Cookie '{}' establecida. Redirigiendo a {}", settings_.session_cookie, next));
    log->info(kRule);
    co_return response;
  }

  asio::awaitable<Response> logout(Request& request) {
    auto token = request.cookie(settings_.session_cookie);
    // The cloud session is destroyed only when a non-empty cookie exists. The local cookie is
    // deleted and the redirect made in every case.
    if (token && !token->empty()) co_await services::destroy_cloud_session(web_admin_, *token);
    auto response = Response::redirect("/login");
    response.delete_cookie(settings_.session_cookie);
    co_return response;
  }

  std::optional<PendingUser> _get_pending_user(const Request& request) const {
    auto cookie = request.cookie(settings_.pending_cookie);
    if (!cookie || cookie->empty()) return std::nullopt;
    // The signature and an age of at most kPendingMaxAge must both hold, or there is no pending
    // user.
    auto payload = _signer.unsign(*cookie, kPendingMaxAge);
    if (!payload) return std::nullopt;
    return pending_user_from(*payload);
  }

  asio::awaitable<Response> solicitar_acceso_get(Request& request) {
    if (co_await get_current_user(request, web_admin_)) co_return Response::redirect("/");
    auto user = _get_pending_user(request);
    if (!user) co_return Response::redirect("/login");
    const bool ya_existe = co_await services::has_solicitud_pendiente(web_admin_, user->email);
    // The page shows whether a request is already pending and carries the payload's csrf, or ""
    // without one.
    co_return page(request, *user, ya_existe, false, std::nullopt, user->csrf.value_or(""));
  }

  asio::awaitable<Response> solicitar_acceso_post(Request& request) {
    if (co_await get_current_user(request, web_admin_)) co_return Response::redirect("/");
    auto user = _get_pending_user(request);
    if (!user) co_return Response::redirect("/login");

    std::string posted_csrf, mensaje;
    try {
      // A malformed form body raises invalid_argument, which becomes a 400.
      posted_csrf = request.form_field("csrf").value_or("");
      mensaje = request.form_field("mensaje").value_or("");
    } catch (const std::invalid_argument&) {
      throw http::HttpError(400, "Formulario no válido");
    }
    // "x" stands in for a missing value so the comparison always runs; a payload without a
    // value of its own never matches, or "x" would be a password anyone could post.
    const bool has_own = user->csrf && !user->csrf->empty();
    const bool csrf_ok = crypto::constant_time_equals(has_own ? *user->csrf : "x", posted_csrf) && has_own;
    if (!csrf_ok) co_return page(request, *user, false, false, kSecurityError, user->csrf.value_or(""));

    // When a request is already pending nothing is forwarded, yet the page still reports it as
    // sent and the pending cookie is cleared.
    if (!co_await services::has_solicitud_pendiente(web_admin_, user->email)) {
      // A forwarding failure keeps the pending cookie, so the user can try again.
      if (!co_await _forward_solicitud(user->email, user->nombre, mensaje))
        co_return page(request, *user, false, false, kNotSent, user->csrf.value_or(""));
    }
    // The success page carries no csrf, since the cookie holding it is deleted.
    auto response = page(request, *user, false, true, std::nullopt, "");
    response.delete_cookie(settings_.pending_cookie);
    co_return response;
  }

 private:
  // The callback's steps 3 and 4: the access token for the code, then the profile's address
  // and name. Nothing when Google gave no token or no address; a failure to reach or read
  // Google is thrown and not caught.
  asio::awaitable<std::optional<GoogleProfile>> _google_profile(const std::string& code) const {
    auto log = vesk::log::auth();
    // Google's own calls: no headers of ours, no redirects; failures are not caught (500).
    http::ClientOptions options;
    options.timeout = google_timeout_;
    options.follow_redirects = false;
    // One client serves both of Google's calls.
    http::Client google(co_await asio::this_coro::executor, options);

    // Step 3: trade the code for an access token.
    log->info("[PASO 3] Intercambiando code por access_token en Google...");
    log->info(fmt::format("[PASO 3]   client_id: {}", settings_.google_client_id));
    log->info(fmt::format("[PASO 3]   redirect_uri: {}", settings_.google_redirect_uri));
    // Named locals, not braced temporaries, inside co_await: g++ 12 miscompiles the latter.
    const http::Params form{{"code", code},
                            {"client_id", settings_.google_client_id},
                            {"client_secret", settings_.google_client_secret},
                            {"redirect_uri", settings_.google_redirect_uri},
                            {"grant_type", std::string("authorization_code")}};
    // A transport failure throws. A non-200 status is logged and leaves token_data empty, which
    // ends in nullopt. A 200 status with a body that is not a JSON object throws.
    auto token_answer = co_await google.post_form(settings_.google_token_url, form);
    if (!token_answer)
      throw std::runtime_error("No se pudo consultar el token de Google: " + token_answer.failure().message);
    log->info(fmt::format("[PASO 3] Token endpoint HTTP status: {}", token_answer->status));
    http::Json token_data = http::Json::object();
    if (token_answer->status == 200) {
      token_data = json_object(token_answer->body, "Google token");
    } else {
      log->error(fmt::format("[PASO 3] Respuesta FALLIDA de Google token: {}", first_chars(token_answer->body, 300)));
    }
    std::string access_token;
    // An access_token that is not a string counts as absent.
    if (auto it = token_data.find("access_token"); it != token_data.end() && it->is_string())
      access_token = it->get<std::string>();
    log->info(fmt::format("[PASO 3] access_token obtenido: {}", access_token.empty() ? "False" : "True"));
    if (access_token.empty()) {
      log->warn("[PASO 3] No se obtuvo access_token -> redirigiendo a /login?error=google_error");
      co_return std::nullopt;
    }
    // It goes into a request header of ours; a control character would split that request.
    if (std::any_of(access_token.begin(), access_token.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
      throw std::runtime_error("El access_token de Google contiene caracteres no válidos");

    // Step 4: the profile.
    log->info("[PASO 4] Obteniendo info del perfil de Google...");
    http::Params bearer{{"Authorization", "Bearer " + access_token}};
    auto profile_answer = co_await google.get(settings_.google_userinfo_url, std::move(bearer));
    if (!profile_answer)
      throw std::runtime_error("No se pudo consultar el perfil de Google: " + profile_answer.failure().message);
    log->info(fmt::format("[PASO 4] userinfo HTTP status: {}", profile_answer->status));
    http::Json profile = http::Json::object();
    // A non-200 profile answer leaves the object empty, so the email is missing and the result is
    // nullopt.
    if (profile_answer->status == 200) profile = json_object(profile_answer->body, "Google userinfo");
    std::string email;
    if (auto it = profile.find("email"); it != profile.end()) {
      // A missing email yields nullopt, but an email of the wrong type throws.
      if (!it->is_string()) throw std::runtime_error("El perfil de Google trae un email que no es texto");
      email = trim_ascii(lower_ascii(it->get<std::string>()));
    }
    // The name stays the address unless the profile has a non-empty string name.
    std::string name = email;
    if (auto it = profile.find("name");
        it != profile.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      name = it->get<std::string>();
    log->info(fmt::format("[PASO 4] email detectado: '{}'", shown(email)));
    log->info(fmt::format("[PASO 4] nombre detectado: '{}'", shown(name)));
    if (email.empty()) {
      log->warn("[PASO 4] No se pudo obtener email del perfil -> redirigiendo a /login?error=google_error");
      co_return std::nullopt;
    }
    co_return GoogleProfile{std::move(email), std::move(name)};
  }

  Response redirect_with_clear(std::string_view code) const {
    // For example, "no_access" gives "/login?error=no_access".
    auto response = Response::redirect(fmt::format("/login?error={}", code));
    response.delete_cookie(kStateCookie);
    return response;
  }

  Response page(const Request& request, const PendingUser& user, bool ya_existe, bool enviada,
                std::optional<std::string> error_msg, const std::string& csrf) const {
    http::Json context = {{"request", http::request_context(request)},
                          {"email", user.email},
                          {"nombre", user.nombre},
                          {"ya_existe", ya_existe},
                          {"enviada", enviada},
                          {"error_msg", error_msg ? http::Json(*error_msg) : http::Json(nullptr)},
                          {"csrf", csrf}};
    // Both the request form and its result come from this one template, driven by ya_existe,
    // enviada and error_msg.
    return templates_.response("solicitar-acceso.html", context);
  }

  asio::awaitable<bool> _forward_solicitud(const std::string& email, const std::string& nombre,
                                           const std::string& mensaje) const {
    // The result is crear_solicitud's success flag, passed through unchanged.
    co_return co_await services::crear_solicitud(web_admin_, email, nombre, mensaje);
  }

  const config::Settings& settings_;
  http::Templates templates_;
  const PendingSigner _signer;
  services::WebAdminTarget web_admin_;
  std::chrono::milliseconds google_timeout_;
};

}  // namespace

std::shared_ptr<http::Router> build_auth_router() { return build_auth_router(AuthOptions{}); }

std::shared_ptr<http::Router> build_auth_router(AuthOptions options) {
  const auto& settings = config::settings();
  // All five routes share one group, and their lambdas own it, so it lives as long as the router.
  auto group = std::make_shared<AuthGroup>(settings, std::move(options));
  auto router = std::make_shared<http::Router>();
  router->get("/login", [group](Request& r) { return group->login_page(r); });
  router->get("/auth/callback", [group](Request& r) { return group->oauth_callback(r); });
  router->get("/auth/logout", [group](Request& r) { return group->logout(r); });
  router->get("/solicitar-acceso", [group](Request& r) { return group->solicitar_acceso_get(r); });
  router->post("/solicitar-acceso", [group](Request& r) { return group->solicitar_acceso_post(r); });
  return router;
}

}  // namespace vesk::routers

/*
 * Talks to the web-admin service over HTTP. Each public operation has one overload that reads the
 * target from settings and one that takes an explicit WebAdminTarget. Every call goes through
 * call_once, which builds a fresh client with the given headers, no redirects and one time-out,
 * and turns exceptions into a ClientFailure. Bodies are read by parse_body, which returns a
 * discarded value instead of throwing. Sign-in also logs the answer, after masking every token in
 * it with hide_token_members, hide_token_fields_in_text and without.
 */
#include "services/data_service.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings.hpp"
#include "http/client.hpp"
#include "http/log.hpp"
#include "services/json_depth.hpp"

namespace vesk::services {

namespace asio = boost::asio;
using http::Json;

const http::Params USER_AGENT_HEADERS = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36 VESK/Monitor"},
    {"Accept", "application/json, text/plain, */*"},
};

namespace {

// The text written in place of every masked token value.
constexpr std::string_view kHidden = "[oculto]";
// The limit for the logged response body, counted in UTF-8 characters by first_chars rather than
// in bytes.
constexpr std::size_t kBodyLogChars = 500;

// Compact dump; error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so dumping
// a malformed answer cannot fail.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One request on a client made for it alone: no connection or cookie outlives the call.
asio::awaitable<http::ClientResult> call_once(std::chrono::milliseconds timeout, http::Params headers,
                                              http::Verb method, const std::string& url,
                                              const std::optional<Json>& body = std::nullopt) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.default_headers = std::move(headers);
  // Redirects are not followed, so a 3xx answer reaches the caller as a non-200 status.
  options.follow_redirects = false;
  try {
    // The client is built inside the try, so an exception thrown while constructing it also
    // becomes a ClientFailure of kind other.
    http::Client client(co_await asio::this_coro::executor, std::move(options));
    // A body always means a JSON POST, and method is ignored in that case; method is used only
    // when no body is given.
    if (body) co_return co_await client.post_json(url, *body);
    co_return co_await client.request(method, url);
  } catch (const std::exception& e) {
    co_return http::ClientFailure{http::FailureKind::other, e.what()};
  }
}

// Parses a body; anything that is not JSON, or nests too deeply to handle safely, comes back discarded.
Json parse_body(const std::string& body) {
  // The depth check runs first, so an answer that nests too deeply is never handed to the parser
  // at all.
  if (json_nesting_exceeds(body)) return Json(Json::value_t::discarded);
  // With allow_exceptions false, invalid JSON yields a discarded value instead of throwing.
  return Json::parse(body, nullptr, false);
}

// Replaces the value of every "token" member, at any depth, and remembers the texts hidden.
void hide_token_members(Json& value, std::vector<std::string>& hidden) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Only the exact key "token" matches; members named "Token" or "access_token" are left as
      // they are.
      if (key == "token") {
        // Only non-empty strings, and numbers in dumped form such as "12345", are remembered for
        // without(); an empty string, null, bool, array or object is masked but not searched for
        // elsewhere.
        if (member.is_string() && !member.get_ref<const std::string&>().empty())
          hidden.push_back(member.get<std::string>());
        else if (member.is_number())
          hidden.push_back(dump(member));
        // A token whose value is an object or array is replaced whole, so its inner members are
        // never visited.
        member = kHidden;
      } else {
        hide_token_members(member, hidden);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) hide_token_members(item, hidden);
  }
}

// For text that is not JSON: masks the quoted value after every "token" key, so a broken
// answer that still carries a session token does not leak it into the log.
std::string hide_token_fields_in_text(std::string_view text) {
  // Example: {"token": "ab\"c", "x":1} becomes {"token": "[oculto]", "x":1}. The text up to the
  // opening quote is copied, then the quoted value is replaced, and the scan resumes after its
  // closing quote.
  static constexpr std::string_view kKey = "\"token\"";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto key = text.find(kKey, pos);
    if (key == std::string_view::npos) break;
    auto i = key + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    // A "token" not followed by a colon is a value or part of other text; it is copied unchanged
    // and the scan resumes right after it.
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    out.append(text.substr(pos, i - pos));
    if (i < text.size() && text[i] == '"') {
      auto end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out.append("\"").append(kHidden).append("\"");
      pos = end < text.size() ? end + 1 : text.size();
    } else {
      // Unquoted: hide up to the next delimiter.
      auto end = text.find_first_of(",}] \t\r\n", i);
      if (end == std::string_view::npos) end = text.size();
      // {"token":123} becomes {"token":[oculto]}, but a colon followed directly by a delimiter
      // leaves the value empty and adds no marker.
      if (end > i) out.append(kHidden);
      pos = end;
    }
  }
  // Copies the text after the last masked value, or the whole text when no key was found.
  out.append(text.substr(pos));
  return out;
}

// The cast to unsigned char keeps UTF-8 bytes above 0x7F from reaching std::isalnum as negative
// values, which is undefined behaviour.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Removes every standalone occurrence of a hidden text. Occurrences glued to letters or digits
// are parts of other words (a token "t" must not eat the t of "invitado").
std::string without(std::string text, const std::vector<std::string>& hidden) {
  for (const auto& secret : hidden) {
    for (auto at = text.find(secret); at != std::string::npos;) {
      const auto end = at + secret.size();
      // Example: with secret "abc", the text "x abc, abcd" becomes "x [oculto], abcd". The first
      // match sits between a space and a comma, but the second is followed by the letter d.
      const bool standalone = (at == 0 || !is_alnum(text[at - 1])) && (end == text.size() || !is_alnum(text[end]));
      if (!standalone) {
        at = text.find(secret, at + 1);
        continue;
      }
      text.replace(at, secret.size(), kHidden);
      // The search resumes after the inserted marker, so a secret that occurs inside "[oculto]" is
      // not replaced again.
      at = text.find(secret, at + kHidden.size());
    }
  }
  return text;
}

// The first `count` characters of UTF-8 text (a stray byte counts as one).
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) do not start a character, so the cut always falls before a
    // lead byte. For example, "añb" with count 2 keeps "añ", which is three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// How a member's value reads in a log line.
std::string member_text(const Json& object, std::string_view field) {
  // A non-object and a missing member both read as "(ausente)"; strings appear without quotes and
  // other values as compact JSON.
  if (!object.is_object()) return "(ausente)";
  auto it = object.find(field);
  if (it == object.end()) return "(ausente)";
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);
}

// A refused session has an empty token and rol, a null expires, and only error set.
WebAdminSession refused(std::string code) {
  WebAdminSession s;
  s.error = std::move(code);
  return s;
}

}  // namespace

std::string WebAdminTarget::endpoint(std::string_view file) const {
  // base_url is not trimmed, so a trailing slash in it produces a double slash in the endpoint.
  std::string url = base_url;
  url += '/';
  url += file;
  return url;
}

WebAdminTarget WebAdminTarget::from_settings() {
  WebAdminTarget t;
  t.base_url = config::settings().web_admin_url;
  return t;
}

bool counts_as_true(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    // Containers are judged only by emptiness, so [false] and {"a":null} count as true.
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
  }
  return false;
}

bool counts_as_true(const Json& object, std::string_view field) {
  if (!object.is_object()) return false;
  auto it = object.find(field);
  return it != object.end() && counts_as_true(*it);
}

asio::awaitable<WebAdminSession> authenticate_with_web_admin(std::string email, std::string nombre) {
  co_return co_await authenticate_with_web_admin(WebAdminTarget::from_settings(), std::move(email), std::move(nombre));
}

asio::awaitable<WebAdminSession> authenticate_with_web_admin(const WebAdminTarget& target, std::string email,
                                                             std::string nombre) {
  auto log = vesk::log::data_service();
  const auto url = target.endpoint("auth.php");
  Json payload = Json::object();
  payload["email"] = std::move(email);
  payload["nombre"] = std::move(nombre);
  log->info(std::string(50, '-'));
  log->info("[AUTH] Iniciando autenticación contra web-admin");
  log->info("[AUTH] URL: {}", url);
  log->info("[AUTH] Payload: {}", dump(payload));

  // Sign-in uses the long time-out; verify, logout and access requests below use the short one.
  auto result = co_await call_once(target.long_timeout, USER_AGENT_HEADERS, http::Verb::post, url, payload);
  if (!result.ok()) {
    const auto& failure = result.failure();
    switch (failure.kind) {
      case http::FailureKind::connection:
        log->error("[AUTH] CONNECT ERROR: Fallo al conectar con el servidor web-admin. Revisar URL y red.");
        break;
      case http::FailureKind::timeout:
        log->error("[AUTH] TIMEOUT ERROR: El servidor web-admin tardó demasiado en responder.");
        break;
      case http::FailureKind::other:
        log->error("[AUTH] Excepción general al conectar con web-admin: {}", failure.message);
        break;
    }
    // Every transport failure is reported as cloud_offline; no_access is given only for an answer
    // whose ok counts as false.
    co_return refused("cloud_offline");
  }

  const auto& response = result.response();
  // Whatever the status, the token never reaches a log line: find it before writing anything.
  std::vector<std::string> hidden;
  Json data = parse_body(response.body);
  // Masking works on a copy: data keeps the real token for the session, and shown is what gets
  // logged.
  Json shown = data;
  hide_token_members(shown, hidden);
  // A body that is not JSON has no tree, so the text masker is used on it; a JSON body is logged
  // re-serialised from the masked tree, not as the bytes received.
  const std::string body_text = data.is_discarded() ? hide_token_fields_in_text(response.body) : dump(shown);

  log->info("[AUTH] HTTP Response Status: {}", response.status);
  // without() removes the remembered token texts wherever else they stand alone, such as when
  // echoed in a message, and only then is the body cut to 500 characters.
  log->info("[AUTH] HTTP Response Body:  {}", first_chars(without(body_text, hidden), kBodyLogChars));

  // The status is checked after logging, so the body of a refused answer still appears in the log.
  if (response.status != 200) {
    log->warn("[AUTH] Respuesta HTTP no-200 del web-admin -> Acceso denegado");
    co_return refused("cloud_offline");
  }
  if (data.is_discarded()) {
    log->error("[AUTH] Excepción general al conectar con web-admin: la respuesta no es JSON válido");
    co_return refused("cloud_offline");
  }
  // This line is not cut to kBodyLogChars, unlike the body line above.
  log->info("[AUTH] JSON decoded: {}", without(dump(shown), hidden));
  // Without this check an array or scalar answer would fail the ok test below and be reported as
  // no_access; here it becomes cloud_offline.
  if (!data.is_object()) {
    log->error("[AUTH] Excepción general al conectar con web-admin: la respuesta JSON no es un objeto");
    co_return refused("cloud_offline");
  }

  if (!counts_as_true(data, "ok")) {
    // The error text goes through without() as well, in case the service repeats the token in it.
    log->warn("[AUTH] Web-admin dijo ok=false. error='{}' -> Acceso denegado",
              without(member_text(data, "error"), hidden));
    co_return refused("no_access");
  }
  // This is logged before the required fields are checked, so it can be followed by a refusal
  // below.
  log->info("[AUTH] ACCESO CONCEDIDO. rol={}", without(member_text(data, "rol"), hidden));

  for (const char* field : {"token", "rol", "expires"}) {
    // Only presence is checked for expires: it may hold any JSON value, including null.
    if (!data.contains(field)) {
      log->error("[AUTH] Excepción general al conectar con web-admin: falta el campo '{}' en la respuesta", field);
      co_return refused("cloud_offline");
    }
  }
  // The token becomes a cookie value and the role is compared as text: both must be texts.
  for (const char* field : {"token", "rol"}) {
    if (!data[field].is_string()) {
      log->error("[AUTH] Excepción general al conectar con web-admin: el campo '{}' no es un texto", field);
      co_return refused("cloud_offline");
    }
  }
  WebAdminSession session;
  session.token = data["token"].get<std::string>();
  session.rol = data["rol"].get<std::string>();
  session.expires = data["expires"];
  co_return session;
}

asio::awaitable<std::optional<std::string>> verify_session_with_web_admin(std::string token) {
  co_return co_await verify_session_with_web_admin(WebAdminTarget::from_settings(), std::move(token));
}

asio::awaitable<std::optional<std::string>> verify_session_with_web_admin(const WebAdminTarget& target,
                                                                          std::string token) {
  Json body = Json::object();
  body["token"] = std::move(token);
  auto result = co_await call_once(target.short_timeout, USER_AGENT_HEADERS, http::Verb::post,
                                   target.endpoint("verify.php"), body);
  // A transport failure, a non-200 status, a non-JSON body or an ok that counts as false all mean
  // no session, and nothing is logged.
  if (!result.ok() || result->status != 200) co_return std::nullopt;
  const Json data = parse_body(result->body);
  if (!counts_as_true(data, "ok")) co_return std::nullopt;
  auto rol = data.find("rol");
  // A valid answer with no rol member yields the fixed role "invitado".
  if (rol == data.end()) co_return std::string("invitado");
  // An empty string is passed on as it is; get_current_user then treats it as no session.
  if (rol->is_string()) co_return rol->get<std::string>();
  // null, or a number, list or object: no role we could compare, so no session.
  co_return std::nullopt;
}

asio::awaitable<void> destroy_cloud_session(std::string token) {
  co_await destroy_cloud_session(WebAdminTarget::from_settings(), std::move(token));
}

asio::awaitable<void> destroy_cloud_session(const WebAdminTarget& target, std::string token) {
  Json body = Json::object();
  body["token"] = std::move(token);
  auto result = co_await call_once(target.short_timeout, USER_AGENT_HEADERS, http::Verb::post,
                                   target.endpoint("logout.php"), body);
  // Only transport failures are logged; any HTTP status is ignored, and the caller never learns
  // the outcome.
  if (!result.ok()) {
    vesk::log::data_service()->error("[LOGOUT] No se pudo notificar al web-admin de la destrucción de sesión: {}",
                                     result.failure().message);
  }
}

asio::awaitable<std::optional<Json>> fetch_accesos(std::string token) {
  co_return co_await fetch_accesos(WebAdminTarget::from_settings(), std::move(token));
}

asio::awaitable<std::optional<Json>> fetch_accesos(const WebAdminTarget& target, std::string token) {
  auto headers = USER_AGENT_HEADERS;
  // The token travels in a bearer header here, not in a JSON body as for verify and logout. The
  // headers are a copy, so the shared defaults stay unchanged.
  headers.emplace_back("Authorization", "Bearer " + token);
  auto result =
      co_await call_once(target.long_timeout, std::move(headers), http::Verb::get, target.endpoint("accesos.php"));
  if (!result.ok() || result->status != 200) co_return std::nullopt;
  Json data = parse_body(result->body);
  // Any JSON value, including an array or null, is returned as the catalogue; only a body that is
  // not JSON is dropped.
  if (data.is_discarded()) co_return std::nullopt;
  co_return data;
}

asio::awaitable<bool> has_solicitud_pendiente(std::string email) {
  co_return co_await has_solicitud_pendiente(WebAdminTarget::from_settings(), std::move(email));
}

asio::awaitable<bool> has_solicitud_pendiente(const WebAdminTarget& target, std::string email) {
  // The address is URL-encoded before it joins the query string, so characters such as + or & in
  // it do not split or change the query.
  const auto url = target.endpoint("solicitudes.php") + "?email=" + http::url_encode(email);
  auto result = co_await call_once(target.short_timeout, USER_AGENT_HEADERS, http::Verb::get, url);
  if (!result.ok() || result->status != 200) co_return false;
  co_return counts_as_true(parse_body(result->body), "existe");
}

asio::awaitable<bool> crear_solicitud(std::string email, std::string nombre, std::string mensaje) {
  co_return co_await crear_solicitud(WebAdminTarget::from_settings(), std::move(email), std::move(nombre),
                                     std::move(mensaje));
}

asio::awaitable<bool> crear_solicitud(const WebAdminTarget& target, std::string email, std::string nombre,
                                      std::string mensaje) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["nombre"] = std::move(nombre);
  body["mensaje"] = std::move(mensaje);
  auto answer = co_await call_once(target.short_timeout, USER_AGENT_HEADERS, http::Verb::post,
                                   target.endpoint("solicitudes.php"), body);
  co_return answer.ok() && answer->status < 500;
}

}  // namespace vesk::services

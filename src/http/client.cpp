/*
 * Performs HTTP/1.1 requests over plain TCP or TLS as coroutines, with one fresh connection per
 * exchange. request() follows redirects by calling exchange() once per hop. exchange() parses the
 * URL, uses a literal IP or a resolver bounded by the time-out, connects and builds the headers.
 * For https it also completes the TLS handshake with the shared context. send_and_receive then
 * writes the request and reads the reply under per-wait deadlines. Failures come back as
 * ClientFailure values of kind timeout, connection or other rather than as exceptions.
 * fetch_blocking runs one GET on its own event loop.
 */
#include "http/client.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

namespace vesk::http {
namespace {

using tcp = asio::ip::tcp;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
// Completion token that returns the error code inside a tuple instead of throwing, so each step
// can map the error to a ClientFailure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool has_header(const Params& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& p) { return beast::iequals(p.first, name); });
}

// 2000 ms gives "2 s" and 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

ClientFailure timeout_failure(std::string_view phase, const std::string& where, std::chrono::milliseconds t) {
  return {FailureKind::timeout,
          "Tiempo de espera agotado (" + std::string(phase) + ", " + seconds_text(t) + ") con " + where};
}

ClientFailure connection_failure(std::string_view what, const std::string& where, const beast::error_code& ec) {
  return {FailureKind::connection, std::string(what) + " " + where + ": " + ec.message()};
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

std::optional<Target> parse_target(const std::string& url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "URL inválida: '" + url + "'";
    return std::nullopt;
  }
  const auto& u = *parsed;
  Target t;
  auto scheme = u.scheme_id();
  if (scheme == boost::urls::scheme::https) {
    t.tls = true;
  } else if (scheme != boost::urls::scheme::http) {
    error = "Esquema no admitido en la URL '" + url + "' (se esperaba http o https)";
    return std::nullopt;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    error = "URL sin servidor: '" + url + "'";
    return std::nullopt;
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u.host_ipv6_address().to_string());
  } else {
    t.host = u.host();
  }
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path_and_query = std::string(u.encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

// One request/response over a fresh connection. Either stream type is driven the same way.
template <class Stream>
asio::awaitable<ClientResult> send_and_receive(Stream& stream, beast::tcp_stream& tcp_layer,
                                               bhttp::request<bhttp::string_body>& req, const ClientOptions& opt,
                                               const std::string& where, const std::string& url) {
  // The write has its own deadline; the reads below reset it before every wait.
  tcp_layer.expires_after(opt.timeout);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec == beast::error::timeout) co_return timeout_failure("envío", where, opt.timeout);
  if (wec) co_return connection_failure("Error al enviar a", where, wec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Eager mode makes the parser consume body bytes as soon as the header is done, instead of
  // stopping after the header.
  parser.eager(true);
  parser.body_limit(opt.max_response_bytes);
  parser.header_limit(64 * 1024);
  // A reply to HEAD carries headers only, so the parser must not wait for the body its
  // Content-Length announces.
  if (req.method() == Verb::head) parser.skip(true);
  auto too_large = [&] {
    return ClientFailure{FailureKind::other, "La respuesta de " + where + " supera el límite de " +
                                                 std::to_string(opt.max_response_bytes / (1024 * 1024)) + " MiB"};
  };
  // Raw reads fed to the parser, each with its own deadline: the time-out bounds every wait
  // for data, not the whole answer, so a slow but steady peer is not cut off.
  while (!parser.is_done()) {
    // Buffered bytes are fed first; need_more is the normal state between reads.
    if (buffer.size() > 0) {
      beast::error_code pec;
      auto used = parser.put(buffer.data(), pec);
      buffer.consume(used);
      if (pec == bhttp::error::body_limit || pec == bhttp::error::header_limit) co_return too_large();
      if (pec && pec != bhttp::error::need_more)
        co_return ClientFailure{FailureKind::other, "Respuesta HTTP malformada de " + where + ": " + pec.message()};
      if (parser.is_done()) break;
      // If bytes were consumed and more remain, such as a header and body that arrived in one
      // read, the loop feeds again. If nothing was consumed, it reads more data.
      if (used > 0 && buffer.size() > 0) continue;
    }
    tcp_layer.expires_after(opt.timeout);
    auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    // The bytes are committed even when the read failed, because a read can return data together
    // with eof.
    buffer.commit(rn);
    if (!rec) continue;
    if (rec == beast::error::timeout) co_return timeout_failure("espera de respuesta", where, opt.timeout);
    // At end of stream the remaining bytes are fed first. A body with no length or chunking ends
    // with the connection, and put_eof completes it. Eof before the header is done falls through
    // to the failure below.
    if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
      if (buffer.size() > 0) {
        beast::error_code pec;
        buffer.consume(parser.put(buffer.data(), pec));
        if (pec == bhttp::error::body_limit) co_return too_large();
      }
      if (parser.is_done()) break;
      if (parser.is_header_done()) {
        // A body delimited by the end of the connection ends here.
        beast::error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec) break;
      }
    }
    co_return ClientFailure{FailureKind::other,
                            "La conexión con " + where + " se cerró sin una respuesta completa: " + rec.message()};
  }
  // Headers are copied in wire order with duplicates kept, and url records the URL of this hop,
  // not the first one.
  auto msg = parser.release();
  ClientResponse out;
  out.status = msg.result_int();
  out.reason = std::string(msg.reason());
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(msg.body());
  out.url = url;
  co_return out;
}

}  // namespace

// Returns the first header matching the name in any case.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

std::string describe(FailureKind kind) {
  switch (kind) {
    case FailureKind::timeout: return "timeout";
    case FailureKind::connection: return "connection";
    case FailureKind::other: return "other";
  }
  return "other";
}

// Built once by a thread-safe static initialiser and never freed, so it stays valid until exit.
// Peers must present a certificate that verifies against the system CA paths.
ssl::context& shared_tls_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
    c->set_verify_mode(ssl::verify_peer);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    return c;
  }();
  return *ctx;
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

// A compact dump; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
asio::awaitable<ClientResult> Client::post_json(std::string url, const Json& body, Params headers) {
  return request(Verb::post, std::move(url), std::move(headers),
                 body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

asio::awaitable<ClientResult> Client::post_form(std::string url, const Params& form, Params headers) {
  return request(Verb::post, std::move(url), std::move(headers), encode_form(form),
                 "application/x-www-form-urlencoded");
}

// With max_redirects 5, hops 0 to 4 may follow a redirect. A sixth redirect reply, at hop 5, gives
// a failure, so at most 5 redirects are followed. Failures, non-redirect statuses and redirects
// without Location are returned unchanged.
asio::awaitable<ClientResult> Client::request(Verb method, std::string url, Params headers, std::string body,
                                              std::string content_type) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto result = co_await exchange(method, current, headers, body, content_type);
    if (!result.ok() || !options_.follow_redirects) co_return result;
    auto status = result.response().status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return result;
    auto location = result.response().header("Location");
    if (!location) co_return result;
    if (hop >= options_.max_redirects)
      co_return ClientFailure{FailureKind::other, "Demasiadas redirecciones (más de " +
                                                      std::to_string(options_.max_redirects) + ") desde " + url};
    auto next = resolve_location(current, *location);
    if (!next) co_return ClientFailure{FailureKind::other, "Redirección a una URL inválida: '" + *location + "'"};
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without body.
    if (status == 303 || ((status == 301 || status == 302) && method == Verb::post)) {
      if (method != Verb::head) method = Verb::get;
      body.clear();
      content_type.clear();
    }
    current = *next;
  }
}

asio::awaitable<ClientResult> Client::exchange(Verb method, const std::string& url, const Params& headers,
                                               const std::string& body, const std::string& content_type) {
  std::string error;
  auto target = parse_target(url, error);
  if (!target) co_return ClientFailure{FailureKind::other, error};
  // `where`, the host and port as written in the URL, names the peer in every failure message.
  const std::string where = target->host_header;
  const auto timeout = options_.timeout;

  std::vector<tcp::endpoint> endpoints;
  // An IP address needs no lookup: skip the resolver and its round trip through a helper thread.
  beast::error_code literal_ec;
  // A hostname fails make_address, and the port must parse fully within 0 to 65535; only when both
  // checks pass is the resolver skipped.
  const auto literal = asio::ip::make_address(target->host, literal_ec);
  unsigned port_number = 0;
  const auto* port_end = target->port.data() + target->port.size();
  const auto parsed_port = std::from_chars(target->port.data(), port_end, port_number);
  if (!literal_ec && parsed_port.ec == std::errc() && parsed_port.ptr == port_end && port_number <= 65535) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port_number));
  } else {
    // Resolve, bounded by the connect-phase time-out.
    struct Resolve {
      explicit Resolve(const asio::any_io_executor& ex) : resolver(ex) {}
      tcp::resolver resolver;
      bool timed_out = false;
    };
    // Shared with the timer's handler, which may run after this frame has moved on.
    auto resolve = std::make_shared<Resolve>(executor_);
    asio::steady_timer timer(executor_, timeout);
    // The handler acts only when the timer really expired. Cancelling the resolver makes
    // async_resolve finish with an error, and timed_out marks it as a time-out.
    timer.async_wait([resolve](const beast::error_code& ec) {
      if (!ec) {
        resolve->timed_out = true;
        resolve->resolver.cancel();
      }
    });
    auto [rec, results] = co_await resolve->resolver.async_resolve(target->host, target->port, kTuple);
    // Cancelling the timer sends operation_aborted to the handler, which then does nothing.
    timer.cancel();
    if (rec && resolve->timed_out) co_return timeout_failure("resolución", where, timeout);
    if (rec) co_return connection_failure("No se pudo resolver", where, rec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  beast::tcp_stream tcp_layer(executor_);
  tcp_layer.expires_after(timeout);
  // The endpoints are tried in order under one shared deadline.
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
  if (cec == beast::error::timeout) co_return timeout_failure("conexión", where, timeout);
  if (cec) co_return connection_failure("No se pudo conectar a", where, cec);

  bhttp::request<bhttp::string_body> req{method, target->path_and_query, 11};
  req.set(bhttp::field::host, target->host_header);
  // Per-call headers replace default headers of the same name in any case and are appended after
  // them.
  Params all = options_.default_headers;
  for (const auto& h : headers) {
    std::erase_if(all, [&](const auto& p) { return beast::iequals(p.first, h.first); });
    all.push_back(h);
  }
  for (const auto& [k, v] : all) {
    // A CR or LF in a name or value ends the request before anything is sent.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      co_return ClientFailure{FailureKind::other, "Cabecera con salto de línea: " + k};
    req.set(k, v);
  }
  if (!has_header(all, "Accept")) req.set(bhttp::field::accept, "*/*");
  // No content coding is asked for, since the body is passed on as received.
  req.set(bhttp::field::accept_encoding, "identity");
  // Connection: close makes each connection carry one request, matching the fresh connection per
  // exchange.
  req.set(bhttp::field::connection, "close");
  if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
  // POST, PUT and PATCH always get a Content-Length, even 0 for an empty body; other methods get
  // one only when they carry a body.
  if (!body.empty() || method == Verb::post || method == Verb::put || method == Verb::patch) {
    req.body() = body;
    req.prepare_payload();
  }

  if (!target->tls) {
    auto result = co_await send_and_receive(tcp_layer, tcp_layer, req, options_, where, url);
    beast::error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_layer), shared_tls_context());
  tls.set_verify_mode(ssl::verify_peer);
  // OpenSSL checks the certificate against the host: by name (with SNI) or by IP address.
  beast::error_code addr_ec;
  asio::ip::make_address(target->host, addr_ec);
  // For a name, SNI is set and the certificate is checked against that name. For an IP literal,
  // only an IP check is set and no SNI is sent.
  bool prepared = addr_ec
                      ? SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()) == 1 &&
                            SSL_set1_host(tls.native_handle(), target->host.c_str()) == 1
                      : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), target->host.c_str()) == 1;
  if (!prepared) co_return ClientFailure{FailureKind::connection, "No se pudo preparar TLS para " + where};
  beast::get_lowest_layer(tls).expires_after(timeout);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec == beast::error::timeout) co_return timeout_failure("negociación TLS", where, timeout);
  if (hec) {
    std::string detail = hec.message();
    // The verify result turns a generic handshake error into the certificate reason.
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) detail = std::string("certificado no válido: ") + X509_verify_cert_error_string(verify);
    co_return ClientFailure{FailureKind::connection, "Fallo TLS con " + where + ": " + detail};
  }
  auto result = co_await send_and_receive(tls, beast::get_lowest_layer(tls), req, options_, where, url);
  beast::error_code ignored;
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

// Blocks the calling thread on a private event loop until the GET finishes.
ClientResult fetch_blocking(const std::string& url, const ClientOptions& options) {
  asio::io_context io;
  Client client(io.get_executor(), options);
  auto future = asio::co_spawn(io, client.get(url), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace vesk::http

/*
 * Runs an HTTP/1.x server on an io_context. An accept loop spawns one coroutine per connection;
 * each reads requests with beast under size and time limits, decodes the target into path and
 * query, passes the Request to the Router and writes head and body in one gather write. The
 * session loops while the connection is kept alive. Server::Impl lives in a shared_ptr and every
 * coroutine holds a reference, so it outlives the Server while sessions run. The accept loop and
 * the sessions share the connection counter, and port reports the bound port only after start.
 */
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/log.hpp"

namespace vesk::http {
namespace {

using tcp = asio::ip::tcp;
namespace bhttp = beast::http;
// Awaited operations complete with (error_code, result) instead of throwing, so errors are checked
// inline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string demangle(const char* name) {
  int status = 0;
  // The demangled buffer is malloc'd and freed below; on failure the mangled name is kept.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

std::string reason_of(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One line per request. The query is left out: it may carry one-time codes.
void access_line(const tcp::endpoint& remote, std::string_view method, std::string_view target, unsigned version,
                 unsigned status) {
  auto path = target.substr(0, target.find('?'));
  std::string line;
  line.reserve(96);
  line.append(endpoint_text(remote)).append(" - \"").append(method).append(" ").append(path);
  line.append(version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ");
  line.append(std::to_string(status)).append(" ").append(reason_of(status));
  log::server_line("INFO", line);
}

// The status line and header block of an answer; the body follows in the same gather write.
// Framing (length, connection) is the server's: a handler's own copies of those are left out.
// A name or value that would break the header block is refused, never written.
std::string response_head(const Response& r, unsigned version, bool keep_alive) {
  std::string head;
  head.reserve(160);
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(r.status)).append(" ");
  head.append(reason_of(r.status)).append("\r\n");
  auto field = [&head](std::string_view name, std::string_view value) {
    // A colon in a name would end the name early, so it is refused as well.
    if (name.empty() || has_line_break(name) || name.find(':') != std::string_view::npos || has_line_break(value))
      throw std::invalid_argument("Cabecera no válida en la respuesta: " + std::string(name.substr(0, 64)));
    head.append(name).append(": ").append(value).append("\r\n");
  };
  // Content-Type is left out only for a bodiless 302, the shape Response::redirect builds.
  if (!r.body.empty() || r.status != 302) field("Content-Type", r.content_type);
  for (const auto& [name, value] : r.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    field(name, value);
  }
  // HTTP/1.0 closes by default and HTTP/1.1 keeps the connection by default, so only a departure
  // from each default is announced.
  if (version == 10 && keep_alive) field("Connection", "keep-alive");
  if (version != 10 && !keep_alive) field("Connection", "close");
  field("Content-Length", std::to_string(r.body.size()));
  head.append("\r\n");
  return head;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : io(io), router(std::move(r)), options(std::move(o)), acceptor(io) {}

  asio::io_context& io;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::size_t connections = 0;  // only touched on the io thread
  // Zero until start binds; with port 0 it holds the port the system chose.
  std::uint16_t bound_port = 0;

  asio::awaitable<void> accept_loop() {
    // Keeps Impl alive for as long as the loop runs.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // Closing the acceptor, through stop or the destructor, ends the loop. Other errors are
        // retried after a pause.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: back off briefly instead of spinning.
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      // At the limit the socket still gets an answer, on its own coroutine, so the loop keeps
      // accepting.
      if (connections >= options.limits.max_connections) {
        asio::co_spawn(io, refuse_busy(std::move(socket)), asio::detached);
        continue;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> refuse_busy(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // The expiry bounds the canned write, so a peer that does not read cannot hold the socket.
    stream.expires_after(std::chrono::seconds(2));
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
        "Connection: close\r\n\r\n{\"detail\": \"Demasiadas conexiones\"}\n";
    co_await asio::async_write(stream, asio::buffer(kBusy.data(), kBusy.size()), kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Answers a request the framework refuses by itself, then closes.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, const tcp::endpoint& remote, unsigned status,
                               std::string_view detail, std::string_view method, std::string_view target) {
    auto answer = Response::error(status, detail);
    // Always framed as HTTP/1.1 with Connection: close, whatever the request said, since the
    // connection ends here.
    auto head = response_head(answer, 11, false);
    if (options.access_log)
      access_line(remote, method.empty() ? "-" : method, target.empty() ? "-" : target, 11, status);
    stream.expires_after(options.limits.write_timeout);
    co_await asio::async_write(stream, std::array{asio::buffer(head), asio::buffer(answer.body)}, kTuple);
    beast::error_code ignored;
    // Only sending is shut down: the peer sees the answer end, and the socket closes when the
    // session's stream is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    // Count's destructor undoes this on every exit from the coroutine, each co_return included.
    ++connections;
    struct Count {
      std::size_t& n;
      ~Count() { --n; }
    } count{connections};

    beast::error_code ec;
    // On failure the endpoint stays default; it is used only in logs and reports.
    auto remote = socket.remote_endpoint(ec);
    // Answers go out whole; waiting for an ACK before the last segment only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const auto& limits = options.limits;
    bool first = true;

    for (;;) {
      // Between requests a kept-alive connection may sit idle; once bytes arrive the
      // head and body must come within the header time-out.
      if (buffer.size() == 0) {
        stream.expires_after(first ? limits.header_timeout : limits.idle_timeout);
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
        if (rec) co_return;
        buffer.commit(n);
      }
      first = false;

      // A fresh parser per request; its limits turn oversized input into the errors checked below.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
      parser.body_limit(limits.max_body_bytes);
      stream.expires_after(limits.header_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      // Both limit errors are checked after the header read, since that read can report either.
      if (hec == bhttp::error::header_limit) {
        co_await refuse(stream, remote, 431, "Request Header Fields Too Large", "", "");
        co_return;
      }
      if (hec == bhttp::error::body_limit) {
        co_await refuse(stream, remote, 413, "Request Entity Too Large", "", "");
        co_return;
      }
      if (hec) {
        // A time-out, end of stream or reset means the peer stalled or left, so the connection
        // closes silently; any other error gets 400.
        if (hec != beast::error::timeout && hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
            hec != asio::error::connection_reset)
          co_await refuse(stream, remote, 400, "Bad Request", "", "");
        co_return;
      }
      auto& request_head = parser.get();
      std::string method(request_head.method_string());
      std::string target(request_head.target());
      // Methods beast does not know are refused before routing.
      if (request_head.method() == Verb::unknown) {
        co_await refuse(stream, remote, 405, "Method Not Allowed", method, target);
        co_return;
      }
      // A client that sent this waits for the interim answer before sending its body, so the
      // answer goes out before the body read.
      if (bhttp::token_list{request_head[bhttp::field::expect]}.exists("100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, request_head.version()};
        stream.expires_after(limits.write_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, cont, kTuple);
        if (wec) co_return;
      }
      if (!parser.is_done()) {
        stream.expires_after(limits.header_timeout);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (bec == bhttp::error::body_limit) {
          co_await refuse(stream, remote, 413, "Request Entity Too Large", method, target);
          co_return;
        }
        if (bec) {
          if (bec != beast::error::timeout && bec != bhttp::error::end_of_stream && bec != asio::error::eof)
            co_await refuse(stream, remote, 400, "Bad Request", method, target);
          co_return;
        }
      }

      Request req;
      req.raw = parser.release();
      req.remote = remote;
      const bool keep_alive = req.raw.keep_alive();
      const unsigned version = req.raw.version();
      {
        std::string_view t(target);
        auto q = t.find('?');
        bool bad_escape = false;
        // The path is decoded with '+' kept, and the query as a form with '+' as a space:
        // "/a%20b?x=1+2" gives path "/a b" and x = "1 2".
        try {
          req.path = decode_path(t.substr(0, q));
          if (q != std::string_view::npos) req.query_params = parse_form(t.substr(q + 1));
        } catch (const std::invalid_argument&) {
          bad_escape = true;
        }
        // co_await cannot appear inside a catch handler, so the refusal waits for this flag.
        if (bad_escape) {
          co_await refuse(stream, remote, 400, "Invalid percent-encoding in the request target", method, target);
          co_return;
        }
        if (req.path.empty() || req.path.front() != '/') {
          co_await refuse(stream, remote, 400, "Bad Request", method, target);
          co_return;
        }
      }

      Response response;
      // The exception is kept for the same reason: reporting and answering need co_await or happen
      // outside the handler.
      std::exception_ptr failure;
      bool drop = false;
      try {
        response = co_await router->dispatch(req);
      } catch (const DropConnection&) {
        drop = true;
      } catch (...) {
        failure = std::current_exception();
      }
      if (drop) {
        // No answer at all: the peer sees the connection end.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
        co_return;
      }
      std::string head;
      if (!failure) {
        // A handler header that cannot be written becomes a 500 instead of a broken header block.
        try {
          head = response_head(response, version, keep_alive);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (failure) {
        report_failure(failure, method, target, remote);
        response = Response::json(Json{{"detail", "Internal Server Error"}}, 500);
        // This answer has only fixed fields, so this second call has nothing to refuse.
        head = response_head(response, version, keep_alive);
      }

      // Logged before the write so the line is never lost when the process ends right after.
      if (options.access_log) access_line(remote, method, target, version, response.status);
      stream.expires_after(limits.write_timeout);
      auto [wec, wn] =
          co_await asio::async_write(stream, std::array{asio::buffer(head), asio::buffer(response.body)}, kTuple);
      if (wec) co_return;
      // Without keep-alive only sending is shut down; otherwise the loop reads the next request,
      // whose bytes may already be in the buffer.
      if (!keep_alive) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  static void report_failure(const std::exception_ptr& failure, std::string_view method, std::string_view target,
                             const tcp::endpoint& remote) {
    std::string kind = "unknown";
    std::string message;
    try {
      // Rethrows to inspect the type. A non-std exception still gets its type name, but its
      // message stays empty.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      kind = demangle(typeid(e).name());
      message = e.what();
    } catch (...) {
      if (auto* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
    }
    // The query is left out, as in the access line.
    auto path = target.substr(0, target.find('?'));
    std::string report = "ERROR:    Exception in request handler\n";
    report += "  where:   handler of \"" + std::string(method) + " " + std::string(path) + "\" (from " +
              endpoint_text(remote) + ")\n";
    report += "  kind:    " + kind + "\n";
    report += "  message: " + message + "\n";
    log::write_stderr(report);
  }
};

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(options))) {}

Server::~Server() {
  beast::error_code ec;
  // Cancels the pending accept, which ends the loop; running sessions keep Impl alive through
  // their own references.
  impl_->acceptor.close(ec);
}

void Server::start() {
  auto& a = impl_->acceptor;
  // Throws when the address does not parse or binding fails, since the throwing overloads are
  // used.
  tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
  a.open(ep.protocol());
  // Lets a restarted server bind the port while old connections still linger.
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  // Read back so that port 0 reports the port actually chosen.
  impl_->bound_port = a.local_endpoint().port();
  if (impl_->options.access_log) {
    log::server_line("INFO", "Started server process [" + std::to_string(::getpid()) + "]");
    log::server_line("INFO", "Application startup complete.");
    log::server_line("INFO", "Server running on http://" + impl_->options.address + ":" +
                                 std::to_string(impl_->bound_port) + " (Press CTRL+C to quit)");
  }
  // The loop runs only while the io_context runs; start returns at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

// Zero before start.
std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::stop() {
  beast::error_code ec;
  // Stops new connections only; open sessions run on until they end.
  impl_->acceptor.close(ec);
}

}  // namespace vesk::http

/*
 * Client side of the test HTTP helpers. send opens a new loopback connection for each call, writes
 * one HTTP/1.1 request with Connection: close, and parses a single response with Beast into a
 * RawResponse. Headers are kept in the order received, so repeated headers survive; header and
 * headers_named look them up by name, ignoring case. send_raw skips HTTP framing entirely and
 * collects bytes until the peer closes, a read fails, or poll sees no data within timeout_ms.
 */
#include "support/test_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

namespace vesk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

static bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) out.push_back(v);
  return out;
}

RawResponse send(std::uint16_t port, http::Verb method, const std::string& target, const http::Params& headers,
                 const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::string_body> req{method, target, 11};
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(beast::http::field::connection, "close");
  for (const auto& [k, v] : headers) req.insert(k, v);
  // A POST always gets a body and a Content-Length, even when the body is empty; a GET without a
  // body gets neither.
  if (!body.empty() || method == http::Verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Raises Beast's default body limit to 64 MiB, so large responses are read whole instead of
  // failing.
  parser.body_limit(64 * 1024 * 1024);
  beast::http::read(stream, buffer, parser);
  auto res = parser.release();
  RawResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

std::string send_raw(std::uint16_t port, const std::string& bytes, int timeout_ms) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  for (;;) {
    // The timeout applies to each wait, not to the whole exchange, so a peer that keeps sending
    // data now and then keeps the loop running.
    if (::poll(&pfd, 1, timeout_ms) <= 0) break;
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace vesk::testing

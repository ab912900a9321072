#pragma once
// Asynchronous HTTP/1.1 client: TLS with verified certificates, per-phase time-outs,
// default headers, optional redirects, an answer-size cap.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/message.hpp"

namespace vesk::http {

enum class FailureKind {
  timeout,     // a phase outlived its time-out
  connection,  // not resolved, refused, reset while connecting, TLS or certificate
  other,       // bad URL, answer too large, malformed answer, ...
};

struct ClientFailure {
  FailureKind kind = FailureKind::other;
  std::string message;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;
  Params headers;
  std::string body;
  std::string url;  // the URL that gave this answer (after redirects)

  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status < 300; }
};

// Either an answer (any status) or a failure to get one.
class ClientResult {
 public:
  ClientResult() : value_(ClientFailure{}) {}
  ClientResult(ClientResponse response) : value_(std::move(response)) {}
  ClientResult(ClientFailure failure) : value_(std::move(failure)) {}
  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ClientResponse& response() const { return std::get<0>(value_); }
  ClientResponse& response() { return std::get<0>(value_); }
  const ClientFailure& failure() const { return std::get<1>(value_); }
  const ClientResponse* operator->() const { return &response(); }

 private:
  std::variant<ClientResponse, ClientFailure> value_;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // per phase: connect, handshake, send, each read
  Params default_headers;
  bool follow_redirects = false;
  int max_redirects = 20;
  std::size_t max_response_bytes = 16 * 1024 * 1024;
};

// The process's TLS context: system trust store (SSL_CERT_FILE/SSL_CERT_DIR honoured),
// peer verification on. Made once and shared.
boost::asio::ssl::context& shared_tls_context();

class Client {
 public:
  Client(asio::any_io_executor executor, ClientOptions options = {});

  // Arguments are taken by value: the coroutine may run after the caller's temporaries are gone.
  asio::awaitable<ClientResult> request(Verb method, std::string url, Params headers = {}, std::string body = {},
                                        std::string content_type = {});
  asio::awaitable<ClientResult> get(std::string url, Params headers = {}) {
    return request(Verb::get, std::move(url), std::move(headers));
  }
  asio::awaitable<ClientResult> post_json(std::string url, const Json& body, Params headers = {});
  asio::awaitable<ClientResult> post_form(std::string url, const Params& form, Params headers = {});

  const ClientOptions& options() const { return options_; }

 private:
  asio::awaitable<ClientResult> exchange(Verb method, const std::string& url, const Params& headers,
                                         const std::string& body, const std::string& content_type);
  asio::any_io_executor executor_;
  ClientOptions options_;
};

// One blocking GET on a private io_context (for the launcher's diagnostics).
ClientResult fetch_blocking(const std::string& url, const ClientOptions& options);

std::string describe(FailureKind kind);

}  // namespace vesk::http

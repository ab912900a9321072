#pragma once
// Request and response types of our web framework.
#include <any>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace vesk::http {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Verb = beast::http::verb;
using Params = std::vector<std::pair<std::string, std::string>>;

// Decodes an application/x-www-form-urlencoded text ("+" is a space). Invalid
// percent-escapes throw std::invalid_argument.
Params parse_form(std::string_view text);
// Encodes pairs as application/x-www-form-urlencoded, in the order given.
std::string encode_form(const Params& params);
// Decodes the percent-escapes of a URL path ("+" stays); invalid escapes throw std::invalid_argument.
std::string decode_path(std::string_view path);
// Percent-encodes one component (unreserved characters stay).
std::string url_encode(std::string_view text);

struct Request {
  beast::http::request<beast::http::string_body> raw;
  std::string path;     // decoded path, without the query
  Params query_params;  // decoded, in order
  asio::ip::tcp::endpoint remote;
  std::any locals;  // what the route's guard resolved

  Verb method() const { return raw.method(); }
  const std::string& body() const { return raw.body(); }
  // The last value of a query parameter, as the browser sent it (decoded once).
  std::optional<std::string> query(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  // Form fields of an urlencoded body; the last value of a field wins.
  std::optional<std::string> form_field(std::string_view name) const;
  // Parses the body as JSON; throws nlohmann::json::parse_error when it is not.
  Json json() const;
};

struct CookieOptions {
  std::optional<long long> max_age;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  Params headers;  // extra headers, Set-Cookie included

  static Response json(const Json& value, unsigned status = 200);
  static Response html(std::string body, unsigned status = 200);
  static Response redirect(std::string_view location, unsigned status = 302);
  // The framework's error answer: {"detail": message}.
  static Response error(unsigned status, std::string_view detail);

  // Adds a header; a name or value holding CR, LF or NUL is refused with std::invalid_argument.
  Response& add_header(std::string_view name, std::string_view value);
  std::optional<std::string> header(std::string_view name) const;
  // HttpOnly, SameSite=Lax, Path=/, no Domain, not Secure; Max-Age when given.
  // A value that cannot stand in a cookie is refused with std::invalid_argument.
  Response& set_cookie(std::string_view name, std::string_view value, std::optional<long long> max_age);
  // Sends the cookie again with an empty value and Max-Age=0.
  Response& delete_cookie(std::string_view name);
};

// True when the text holds CR, LF or NUL: it cannot stand in a header.
bool has_line_break(std::string_view s);
// True when the text can be written as a cookie value without quoting (RFC 6265 cookie-octets).
bool is_cookie_value(std::string_view value);
// Formats a Set-Cookie header value with the house attributes.
std::string format_set_cookie(std::string_view name, std::string_view value, std::optional<long long> max_age);

// A refusal by a guard or handler: answered as {"detail": message} with the status.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  unsigned status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  unsigned status_;
  std::string detail_;
};

// Thrown by a handler to close the connection without answering (stand-in services use it
// to play a peer that hangs up).
struct DropConnection {};

}  // namespace vesk::http

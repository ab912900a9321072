#pragma once
// Blocking raw HTTP for tests: sends exactly what the test says and returns every header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace vesk::testing {

struct RawResponse {
  unsigned status = 0;
  std::string reason;
  http::Params headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
  http::Json json() const { return http::Json::parse(body); }
};

// One request on a fresh connection to 127.0.0.1:port.
RawResponse send(std::uint16_t port, http::Verb method, const std::string& target, const http::Params& headers = {},
                 const std::string& body = {});
inline RawResponse get(std::uint16_t port, const std::string& target, const http::Params& headers = {}) {
  return send(port, http::Verb::get, target, headers);
}
// Writes raw bytes and reads until the peer closes (or timeout_ms passes); for malformed requests.
std::string send_raw(std::uint16_t port, const std::string& bytes, int timeout_ms = 5000);

}  // namespace vesk::testing

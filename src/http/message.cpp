/*
 * Handles the framework's text: percent-decoding and form parsing for incoming targets and bodies,
 * percent- and form-encoding for outgoing data, lookups on a parsed Request, and Response builders
 * that check headers and cookies. Request lookups read the beast message held in raw. Response
 * keeps its own header list, which the server writes out later. Malformed escapes, header text
 * with line breaks and characters a cookie cannot carry all throw std::invalid_argument, so each
 * caller decides how to answer.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::http {
namespace {

// Accepts digits and both letter cases; -1 marks any other character so the caller can refuse the
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters. For "%4" at the end, i + 2 equals the size, so the escape
      // is refused instead of being read past the end.
      if (i + 2 >= s.size()) throw std::invalid_argument("invalid percent-encoding");
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) throw std::invalid_argument("invalid percent-encoding");
      // Two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Strips only spaces and tabs from both ends; other whitespace stays.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string decode_path(std::string_view path) { return percent_decode(path, false); }

// Empty pieces between ampersands are skipped, duplicates are kept in order, and a piece without
// '=' gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
Params parse_form(std::string_view text) {
  Params out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = part.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(percent_decode(key, true), percent_decode(value, true));
  }
  return out;
}

// Every byte outside letters, digits and -._~ becomes '%' plus its high and low halves in hex. A
// space gives "%20", and the two UTF-8 bytes of "é" give "%C3%A9".
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encode_form(const Params& params) {
  // Form encoding: spaces become "+", everything else outside the unreserved set is escaped.
  auto enc = [](std::string_view s) {
    std::string e = url_encode(s);
    std::string out;
    out.reserve(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += e[i];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += enc(k);
    out += '=';
    out += enc(v);
  }
  return out;
}

// Scans every pair and keeps the last match, so "?x=1&x=2" answers "2".
std::optional<std::string> Request::query(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : query_params)
    if (k == name) found = v;
  return found;
}

std::optional<std::string> Request::header(std::string_view name) const {
  // The lookup ignores case; with a repeated header only the first value found is returned.
  auto it = raw.find(beast::string_view(name.data(), name.size()));
  if (it == raw.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::optional<std::string> found;
  // Starts at the first Cookie field and goes on while the next field is also a Cookie, splitting
  // each value on ';'.
  for (auto it = raw.find(beast::http::field::cookie); it != raw.end() && it->name() == beast::http::field::cookie;
       ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto pair = trim_ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_ows(pair.substr(0, eq)) != name) continue;
      auto value = trim_ows(pair.substr(eq + 1));
      // A value in double quotes is returned without them.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!found) found = std::string(value);  // the first one sent is the most specific
    }
  }
  return found;
}

std::optional<std::string> Request::form_field(std::string_view name) const {
  std::optional<std::string> found;
  // The body is parsed again on each call; a bad escape in it throws std::invalid_argument.
  for (const auto& [k, v] : parse_form(raw.body()))
    if (k == name) found = v;
  return found;
}

Json Request::json() const { return Json::parse(raw.body()); }

Response Response::json(const Json& value, unsigned status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // Compact output. Invalid UTF-8 in strings is replaced instead of making dump throw.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::html(std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response Response::redirect(std::string_view location, unsigned status) {
  Response r;
  r.status = status;
  r.add_header("Location", location);
  return r;
}

Response Response::error(unsigned status, std::string_view detail) {
  Json body = Json::object();
  body["detail"] = std::string(detail);
  return json(body, status);
}

bool has_line_break(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Response& Response::add_header(std::string_view name, std::string_view value) {
  if (has_line_break(name) || has_line_break(value) || name.empty())
    throw std::invalid_argument("header name or value holds a line break");
  headers.emplace_back(std::string(name), std::string(value));
  return *this;
}

// The first header whose name matches without regard to case wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

bool is_cookie_value(std::string_view value) {
  // cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

// For ("sid", "abc", 3600) this gives "sid=abc; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax".
std::string format_set_cookie(std::string_view name, std::string_view value, std::optional<long long> max_age) {
  std::string out;
  out.append(name).append("=").append(value);
  if (max_age) out.append("; Max-Age=").append(std::to_string(*max_age));
  out.append("; Path=/; HttpOnly; SameSite=Lax");
  return out;
}

Response& Response::set_cookie(std::string_view name, std::string_view value, std::optional<long long> max_age) {
  // '=' is a cookie-octet, so it is checked on its own: in a name it would end the name early.
  if (name.empty() || !is_cookie_value(name) || name.find('=') != std::string_view::npos)
    throw std::invalid_argument("invalid cookie name");
  if (!is_cookie_value(value)) throw std::invalid_argument("cookie value holds a character a cookie cannot carry");
  return add_header("Set-Cookie", format_set_cookie(name, value, max_age));
}

Response& Response::delete_cookie(std::string_view name) { return set_cookie(name, "", 0); }

}  // namespace vesk::http

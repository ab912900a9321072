/*
 * Tests the HTTP helper layer. Response writes Set-Cookie and other headers, and refuses any value
 * that could break a header line. parse_form, encode_form and url_encode handle form and URL
 * encoding, Request reads cookies, query parameters and form fields, and Response::error builds a
 * JSON error answer. Each test builds its Request or Response directly, with no server involved.
 */
#include <gtest/gtest.h>

#include "http/message.hpp"

using namespace vesk::http;

TEST(Cookies, SetCookieCarriesTheHouseAttributes) {
  Response r;
  r.set_cookie("vesk_auth", "tok-123", 28800);
  r.delete_cookie("vesk_oauth_state");
  r.set_cookie("plain", "v", std::nullopt);
  // The headers keep the order of the calls; delete_cookie writes an empty value with Max-Age=0.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].first, "Set-Cookie");
  EXPECT_EQ(r.headers[0].second, "vesk_auth=tok-123; Max-Age=28800; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.headers[1].second, "vesk_oauth_state=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
  // With no lifetime the Max-Age attribute is left out entirely, which makes a session cookie.
  EXPECT_EQ(r.headers[2].second, "plain=v; Path=/; HttpOnly; SameSite=Lax");
  for (const auto& [k, v] : r.headers) {
    EXPECT_EQ(v.find("Domain"), std::string::npos);
    EXPECT_EQ(v.find("Secure"), std::string::npos);
  }
}

TEST(Cookies, ValuesThatCannotStandInACookieAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"a b", "a;b", "a,b", "a\"b", "a\\b", "a\rb", "a\nSet-Cookie: x=y",
                                std::string("a\0b", 3), std::string("\x7f"), "ñ"}) {
    Response r;
    EXPECT_FALSE(is_cookie_value(bad)) << bad;
    // A refused value throws before anything is appended, so headers stay empty and no
    // half-written cookie is left.
    EXPECT_THROW(r.set_cookie("c", bad, 10), std::invalid_argument) << bad;
    EXPECT_TRUE(r.headers.empty());
  }
  // The accepted set holds every printable ASCII character except space, double quote, comma,
  // semicolon and backslash.
  EXPECT_TRUE(is_cookie_value("abc.DEF-123_~!#$%&'()*+/:<=>?@[]^`{|}"));
}

TEST(Headers, LineBreaksAreNeverWritten) {
  for (const std::string& bad :
       std::vector<std::string>{"/x\r\nSet-Cookie: a=b", "/x\nLocation: //evil", std::string("/x\0", 3)}) {
    EXPECT_THROW(Response::redirect(bad), std::invalid_argument);
    Response r;
    EXPECT_THROW(r.add_header("X-Test", bad), std::invalid_argument);
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(Forms, DecodeAndEncode) {
  auto p = parse_form("a=1&b=x+y%2Bz&empty=&flag&c=%C3%B1&a=2");
  // Order and duplicates are kept: "a" appears twice, so there are six pairs.
  ASSERT_EQ(p.size(), 6u);
  // "+" decodes to a space and %2B to a literal plus.
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"b", "x y+z"}));
  EXPECT_EQ(p[2].second, "");
  EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(p[4].second, "ñ");
  // A "%" must be followed by two hex digits; anything else throws instead of passing through.
  EXPECT_THROW(parse_form("a=%zz"), std::invalid_argument);
  EXPECT_THROW(parse_form("a=%4"), std::invalid_argument);

  // Spaces become "+", and ":", "/", "+", "&" and "=" are percent-escaped, so a value cannot split
  // into extra fields.
  EXPECT_EQ(encode_form({{"redirect_uri", "http://localhost:2625/auth/callback"},
                         {"scope", "openid email profile"},
                         {"e", "a+b&c=d"}}),
            "redirect_uri=http%3A%2F%2Flocalhost%3A2625%2Fauth%2Fcallback&scope=openid+email+profile&e=a%2Bb%26c%3Dd");
  EXPECT_EQ(url_encode("ana+test@x.com"), "ana%2Btest%40x.com");
}

TEST(Requests, CookiesQueryAndForm) {
  Request req;
  req.raw.set(beast::http::field::cookie, "a=1; vesk_auth=tok; b=\"q\"");
  req.raw.insert(beast::http::field::cookie, "vesk_auth=later");
  req.query_params = {{"next", "/a"}, {"next", "/b"}};
  req.raw.body() = "mensaje=hola+mundo&csrf=abc";
  // Of the two Cookie headers the first match wins, and surrounding double quotes are removed from
  // a value.
  EXPECT_EQ(req.cookie("vesk_auth"), "tok");
  EXPECT_EQ(req.cookie("b"), "q");
  EXPECT_EQ(req.cookie("missing"), std::nullopt);
  // For a repeated query key the last value wins, which is the opposite of cookies.
  EXPECT_EQ(req.query("next"), "/b");
  EXPECT_EQ(req.query("none"), std::nullopt);
  EXPECT_EQ(req.form_field("mensaje"), "hola mundo");
  EXPECT_EQ(req.form_field("csrf"), "abc");
}

TEST(Responses, ErrorAnswerShape) {
  auto r = Response::error(401, "No autenticado");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(Json::parse(r.body), Json({{"detail", "No autenticado"}}));
}

// Sign-in state MAC, its validation, login messages and the post-sign-in path.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "routers/auth_crypto.hpp"
#include "routers/auth_state.hpp"

namespace vesk::routers {
namespace {

constexpr std::string_view kSecret = "s3cret-for-tests";

// Accepts only 0-9 and a-f; an empty string passes.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

TEST(AuthCrypto, HmacSha256MatchesTheRfc4231Vector) {
  EXPECT_EQ(crypto::to_hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AuthCrypto, ConstantTimeEqualsComparesLengthAndBytes) {
  EXPECT_TRUE(crypto::constant_time_equals("", ""));
  EXPECT_TRUE(crypto::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equals("abc", "abd"));
  EXPECT_FALSE(crypto::constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(crypto::constant_time_equals("", "x"));
}

// Lengths 0 to 39 cover every remainder modulo 3, so encodings ending in 2, 3 or 4 characters are
// all checked. n * 37 + 250 wraps inside char and gives bytes with the high bit set.
TEST(AuthCrypto, Base64UrlRoundTripsEveryLengthAndRefusesOtherSpellings) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    auto text = crypto::base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(crypto::base64url_decode(text), bytes) << n;
    bytes += static_cast<char>(n * 37 + 250);
  }
  EXPECT_EQ(crypto::base64url_decode("_-8"), std::string("\xff\xef", 2));
  // Only the one unpadded url-safe spelling is accepted. The standard alphabet, padding, a length
  // of 1 modulo 4, other spellings of the same bytes and spaces are all refused.
  for (const char* bad : {"ab+c", "ab/c", "YQ==", "YR", "a", "ab c"})
    EXPECT_FALSE(crypto::base64url_decode(bad)) << bad;
}

TEST(OAuthState, MakeStateGivesFreshHexStateAndItsMac) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = _make_state(kSecret);
    // 32 lower-hex state characters, then one dot, then the 64-hex MAC: 32 + 1 + 64 = 97.
    ASSERT_EQ(s.state.size(), 32u);
    EXPECT_TRUE(is_lower_hex(s.state)) << s.state;
    ASSERT_EQ(s.cookie_value.size(), 97u);
    EXPECT_EQ(s.cookie_value, s.state + "." + state_mac(kSecret, s.state));
    // Twenty draws must all differ, which a fixed or slowly changing state would fail.
    EXPECT_TRUE(seen.insert(s.state).second) << "state repeated";
  }
}

TEST(OAuthState, MacIsHmacSha256OfTheStateInLowerHex) {
  auto mac = state_mac(kSecret, "0123456789abcdef0123456789abcdef");
  // 64 hex characters are the 32 bytes of an HMAC-SHA256.
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_TRUE(is_lower_hex(mac));
  EXPECT_EQ(mac, crypto::to_hex(crypto::hmac_sha256(kSecret, "0123456789abcdef0123456789abcdef")));
  EXPECT_NE(mac, state_mac("another secret", "0123456789abcdef0123456789abcdef"));
}

TEST(OAuthState, ValidationAcceptsOnlyAnUntouchedCookieForItsOwnState) {
  const auto good = _make_state(kSecret);
  const auto other = _make_state(kSecret);
  std::string upper_mac = good.cookie_value;
  // The loop starts one past the dot, so it upper-cases only the MAC and leaves the state and the
  // separator untouched.
  for (auto i = good.state.size() + 1; i < upper_mac.size(); ++i)
    upper_mac[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_mac[i])));
  // A MAC made only of digits would make the upper-case case equal to the good one and prove
  // nothing.
  ASSERT_NE(upper_mac, good.cookie_value) << "the MAC should hold letters";

  struct Case {
    const char* name;
    std::string cookie;
    std::string returned;
    bool valid;
  } cases[] = {
      {"matching", good.cookie_value, good.state, true},
      {"no cookie", "", good.state, false},
      {"no returned state", good.cookie_value, "", false},
      {"no full stop", good.state + state_mac(kSecret, good.state), good.state, false},
      {"upper-case MAC", upper_mac, good.state, false},
      {"MAC of another secret", good.state + "." + state_mac("another secret", good.state), good.state, false},
      {"another login's state", other.cookie_value, good.state, false},
      {"returned state differs in case", good.cookie_value,
       [&] {
         std::string s = good.state;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       false},
      {"MAC with extra text", good.cookie_value + "0", good.state, false},
      {"state part forged with its own MAC missing", good.state + ".", good.state, false},
  };
  // Each field is compared exactly, so case, extra characters, a missing dot and a state from
  // another login all fail.
  for (const auto& c : cases) EXPECT_EQ(_validate_state(c.cookie, c.returned, kSecret), c.valid) << c.name;
}

TEST(LoginErrors, KnownCodesHaveTheirMessageOthersNone) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> message;
  } cases[] = {
      {"no_access", "Tu cuenta de Google no tiene acceso a este sistema. Contacta al administrador."},
      {"google_error", "Error al conectar con Google. Intenta de nuevo."},
      {"invalid_state", "Error de seguridad. Intenta de nuevo."},
      {"inactive", "Tu cuenta está desactivada. Contacta al administrador."},
      {"cloud_offline",
       "Error Crítico 503: Nube Administrativa Inalcanzable. Revisa tu conexión de red o contacta a soporte técnico."},
      {"NO_ACCESS", std::nullopt},
      {"something_else", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Lookup is exact and case-sensitive; an empty code and an absent code both give no message.
  for (const auto& c : cases) EXPECT_EQ(login_error_message(c.code), c.message) << c.code.value_or("(absent)");
}

TEST(SafeNext, KeepsSameSitePathsAndSendsEverythingElseHome) {
  struct Case {
    std::optional<std::string> next;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"/", "/"},
      {"/panel?tab=2&x=a%20b", "/panel?tab=2&x=a%20b"},
      {"/a/b.c/..d/.e", "/a/b.c/..d/.e"},
      {"/%2F%2Fevil.example", "/%2F%2Fevil.example"},  // already decoded once; stays literal
      {"/.../x", "/.../x"},
      // Off-site or malformed.
      {"//evil.example", "/"},
      {"https://evil.example/", "/"},
      {"dashboard", "/"},
      {" /x", "/"},
      {"/\\evil.example", "/"},
      {"/x\\y", "/"},
      {"/\t/evil.example", "/"},
      {"/\n/evil.example", "/"},
      {"/x\r\nSet-Cookie: a=b", "/"},
      {std::string("/x\0y", 4), "/"},
      {"/x\x7fy", "/"},
      {"/ /evil.example", "/"},
      {"/   \\evil.example", "/"},
      {"/./evil.example", "/"},
      {"/../evil.example", "/"},
      {"/a//b", "/"},
      {"/a/./b", "/"},
      {"/a/../b", "/"},
      {"/a/..\\b", "/"},
      // Beyond ASCII: percent-encoded per byte so Location stays ASCII.
      {"/informe/año", "/informe/a%C3%B1o"},
      {"/\xff", "/%FF"},
  };
  // Anything other than one rooted path falls back to "/". That covers a leading double slash,
  // backslashes, spaces, control characters, empty segments and "." or ".." segments. Segments
  // that only contain dots, such as "..d" or "...", are kept.
  for (const auto& c : cases) EXPECT_EQ(_safe_next(c.next), c.expected) << c.next.value_or("(absent)");
}

}  // namespace
}  // namespace vesk::routers

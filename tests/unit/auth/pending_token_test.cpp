// The pending-user token: signing, reading, age, and the documented layout.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "routers/pending_token.hpp"

namespace vesk::routers {
namespace {

constexpr std::string_view kSecret = "pending-secret";
constexpr std::int64_t kSignedAt = 1'700'000'000;

Json ana() { return Json{{"email", "ana@example.com"}, {"nombre", "Ana Pérez"}, {"csrf", "c-123"}}; }

// A reader whose clock stands `age` seconds after kSignedAt.
PendingSigner reader_at(std::int64_t age, std::string_view secret = kSecret, std::string_view salt = kPendingSalt) {
  // The injected clock makes age checks deterministic, e.g. reader_at(1800) reads as if 1800
  // seconds had passed since kSignedAt.
  return PendingSigner(secret, salt, [age] { return kSignedAt + age; });
}

// The layout as written in docs/pending-token.md, built with OpenSSL directly, so the
// document and the code cannot drift apart unnoticed.
std::string b64url(const std::string& bytes) {
  // Room for padded Base64: 4 characters for each started group of 3 bytes, plus 1 for the NUL
  // that EVP_EncodeBlock writes; e.g. 5 bytes need 8 characters plus 1. The resize then drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string hmac(const std::string& key, const std::string& data) {
  // 32 bytes is the size of a SHA-256 output; len reports how many bytes HMAC actually wrote.
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string documented_token(const std::string& payload_json, std::int64_t stamp, const std::string& secret,
                             const std::string& salt) {
  // The signing key is itself an HMAC of the salt under the secret, so changing either the secret
  // or the salt changes every signature.
  std::string key = hmac(secret, salt);
  // The MAC covers the encoded payload and the decimal timestamp joined by a full stop; the token
  // is that text plus a third part holding the encoded MAC.
  std::string signed_part = b64url(payload_json) + "." + std::to_string(stamp);
  return signed_part + "." + b64url(hmac(key, signed_part));
}

TEST(PendingToken, SaltIsTwelveCharacters) { EXPECT_EQ(kPendingSalt.size(), 12u); }

TEST(PendingToken, ReadsBackWhatItSigned) {
  auto token = reader_at(0).sign(ana(), kSignedAt);
  EXPECT_EQ(reader_at(0).unsign(token), ana());
  // Besides reading back correctly, the signer's output must match the independently built recipe
  // byte for byte, which also fixes how the payload JSON is serialised.
  EXPECT_EQ(token, documented_token(ana().dump(), kSignedAt, std::string(kSecret), std::string(kPendingSalt)));
}

TEST(PendingToken, AcceptsATokenMadeFromTheDocumentedRecipe) {
  // Keys in an order of their own: the reader must accept any payload text the MAC covers, not
  // only the text its own dump would produce.
  auto token = documented_token(R"({"nombre":"Luis","email":"luis@example.com"})", kSignedAt, std::string(kSecret),
                                std::string(kPendingSalt));
  auto payload = reader_at(10).unsign(token);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["email"], "luis@example.com");
}

TEST(PendingToken, AcceptsTheExampleOfTheIssuersGuide) {
  // docs/pending-token.md, made there by a few lines of Python.
  const std::string token =
      "eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSIsIm5vbWJyZSI6IkFuYSIsImNzcmYiOiJjMSJ9.1700000000."
      "8yQ2zTatCnw6fDoDus_2OfJlrxDZ1gMBJGh4Jt4g3ts";
  PendingSigner reader("change-me", kPendingSalt, [] { return std::int64_t{1'700'000'100}; });
  EXPECT_EQ(reader.unsign(token), (Json{{"email", "ana@example.com"}, {"nombre", "Ana"}, {"csrf", "c1"}}));
}

TEST(PendingToken, SignUsesTheClock) {
  PendingSigner signer(kSecret, kPendingSalt, [] { return kSignedAt; });
  auto token = signer.sign(ana());
  // sign() without an explicit time takes the stamp from the clock; the stamp appears as the
  // middle part of the token.
  EXPECT_NE(token.find("." + std::to_string(kSignedAt) + "."), std::string::npos);
  // Honoured exactly at kPendingMaxAge, refused one second later.
  EXPECT_TRUE(reader_at(kPendingMaxAge).unsign(token));
  EXPECT_FALSE(reader_at(kPendingMaxAge + 1).unsign(token));
}

TEST(PendingToken, HonoursItForThirtyMinutesAndARoundingOfClockSkew) {
  auto token = reader_at(0).sign(ana(), kSignedAt);
  struct Case {
    std::int64_t age;
    bool honoured;
  } cases[] = {{0, true}, {1800, true}, {1801, false}, {86400, false}, {-60, true}, {-61, false}};
  for (auto c : cases) EXPECT_EQ(reader_at(c.age).unsign(token).has_value(), c.honoured) << c.age;
}

TEST(PendingToken, RefusesForgedOrMalformedTokens) {
  const auto token = reader_at(0).sign(ana(), kSignedAt);
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  const auto payload = token.substr(0, first);
  const auto stamp = token.substr(first + 1, last - first - 1);
  const auto mac = token.substr(last + 1);
  std::string flipped_mac = mac;
  // Replacing the first MAC character with a different one guarantees the MAC no longer matches.
  flipped_mac[0] = flipped_mac[0] == 'A' ? 'B' : 'A';
  // A correctly signed token for another payload; its payload part is then paired with this
  // token's stamp and MAC.
  const auto other_payload = reader_at(0).sign(Json{{"email", "mallory@example.com"}, {"nombre", "M"}}, kSignedAt);

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"other secret", PendingSigner("another secret").sign(ana(), kSignedAt)},
      {"other salt", PendingSigner(kSecret, "another-salt").sign(ana(), kSignedAt)},
      {"MAC altered", payload + "." + stamp + "." + flipped_mac},
      {"payload swapped", other_payload.substr(0, other_payload.find('.')) + "." + stamp + "." + mac},
      {"time stamp moved", payload + "." + std::to_string(kSignedAt + 1) + "." + mac},
      {"MAC missing", payload + "." + stamp + "."},
      {"two parts", payload + "." + mac},
      {"four parts", token + ".x"},
      {"no full stop", payload},
      {"empty", ""},
      {"MAC padded", token + "="},
  };
  // Every case must be refused: the wrong key material, any altered part, the wrong number of
  // parts, or trailing padding, which the unpadded encoding never produces.
  for (const auto& c : cases) EXPECT_FALSE(reader_at(0).unsign(c.token)) << c.name;
}

TEST(PendingToken, RefusesSignedButUnreadableParts) {
  const std::string key_secret(kSecret), salt(kPendingSalt);
  // Signs arbitrary part texts with the real key, so every MAC here is valid and only the reading
  // of the parts themselves can make these tokens fail.
  auto signed_raw = [&](const std::string& payload_part, const std::string& stamp_part) {
    std::string key = hmac(key_secret, salt);
    std::string signed_part = payload_part + "." + stamp_part;
    return signed_part + "." + b64url(hmac(key, signed_part));
  };
  const auto good_payload = b64url(ana().dump());
  const auto stamp = std::to_string(kSignedAt);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"payload not base64url", signed_raw("e30=", stamp)},
      {"payload not JSON", signed_raw(b64url("not json"), stamp)},
      {"stamp with a leading zero", signed_raw(good_payload, "0" + stamp)},
      {"stamp not a number", signed_raw(good_payload, "17e8")},
      {"negative stamp", signed_raw(good_payload, "-1")},
      {"stamp too long", signed_raw(good_payload, "9999999999999")},
  };
  // Even with a valid MAC, the stamp must be plain digits with no leading zero, no sign and a
  // bounded length, and the payload must decode to JSON.
  for (const auto& c : cases) EXPECT_FALSE(reader_at(0).unsign(c.token)) << c.name;
}

TEST(PendingUserPayload, NeedsTextEmailAndNombreAndAtMostATextCsrf) {
  struct Case {
    const char* name;
    Json payload;
    bool readable;
    std::optional<std::string> csrf;
  } cases[] = {
      {"complete", ana(), true, "c-123"},
      {"without csrf", Json{{"email", "a@b.c"}, {"nombre", "A"}}, true, std::nullopt},
      {"empty csrf", Json{{"email", "a@b.c"}, {"nombre", "A"}, {"csrf", ""}}, true, ""},
      {"empty object", Json::object(), false, std::nullopt},
      {"a list", Json::array({"a@b.c", "A"}), false, std::nullopt},
      {"a text", Json("a@b.c"), false, std::nullopt},
      {"no nombre", Json{{"email", "a@b.c"}}, false, std::nullopt},
      {"no email", Json{{"nombre", "A"}}, false, std::nullopt},
      {"email a number", Json{{"email", 5}, {"nombre", "A"}}, false, std::nullopt},
      {"nombre null", Json{{"email", "a@b.c"}, {"nombre", nullptr}}, false, std::nullopt},
      {"csrf a number", Json{{"email", "a@b.c"}, {"nombre", "A"}, {"csrf", 7}}, false, std::nullopt},
  };
  // csrf is optional but must be text when present; an empty string is kept as an empty csrf,
  // which is different from an absent one.
  for (const auto& c : cases) {
    auto user = pending_user_from(c.payload);
    ASSERT_EQ(user.has_value(), c.readable) << c.name;
    if (user) {
      EXPECT_EQ(user->csrf, c.csrf) << c.name;
    }
  }
  // The fields come back unchanged, including non-ASCII text in nombre.
  auto user = pending_user_from(ana());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "ana@example.com");
  EXPECT_EQ(user->nombre, "Ana Pérez");
}

}  // namespace
}  // namespace vesk::routers

#pragma once
// Small crypto helpers for the sign-in state and the pending-user token (OpenSSL underneath).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::routers::crypto {

// HMAC-SHA256 of `data` keyed with `key`; the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// `count` bytes from the system's secure random source; throws std::runtime_error when it fails.
std::string random_bytes(std::size_t count);
std::string to_hex(std::string_view bytes);  // lower case
// Equal length and equal bytes, in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);
// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no stray bits; otherwise nothing.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vesk::routers::crypto

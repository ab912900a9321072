/*
 * Converts response bodies to UTF-8 and provides UTF-8 helpers for the scans. decode_body reads
 * the Content-Type charset through charset_of: UTF-8 is repaired, while Latin-1 and windows-1252
 * (also used for US-ASCII) are mapped byte by byte. With any other charset or none, valid UTF-8 is
 * kept and anything else is read as windows-1252. The other helpers decode code points with
 * next_code_point, which does not validate, so they expect text that is already valid UTF-8.
 * is_decimal_digit answers from the same \d pattern the matcher uses and caches the Basic
 * Multilingual Plane in a table built on first use.
 */
#include "kpi/text.hpp"

#include <array>
#include <bitset>
#include <cstring>
#include <memory>

#include "kpi/regex.hpp"

namespace vesk::kpi {

namespace {

// U+FFFD, written by repair_utf8 in place of each ill-formed subpart.
constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 0x80-0x9F; unassigned bytes keep their C1 code point.
constexpr std::array<char32_t, 32> kCp1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the well-formed UTF-8 sequence at pos, or 0 when it is ill-formed.
// On failure, bad_len is the length of the maximal ill-formed subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad_len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // A lead byte that fails at once counts as a one-byte bad subpart.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    // After E0 the next byte must be A0 or higher, which excludes overlong three-byte forms; F0
    // below likewise needs 90 or higher.
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    // After F4 the next byte may be at most 8F, which keeps code points at or below U+10FFFF.
    need = 3, hi = 0x8F;
  } else {
    // Bytes 80-BF, C0, C1 and F5-FF never start a sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    const unsigned char b = byte(pos + k);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counting the accepted bytes lets a failure swallow the prefix read so far: E2 82 41 reports
    // bad_len 2, so repair_utf8 writes one U+FFFD and then reads 41 as A.
    bad_len = k + 1;
  }
  return need + 1;
}

template <typename Map>
std::string single_byte_to_utf8(std::string_view bytes, Map map) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, map(b));
    }
  }
  return out;
}

// Trims only ASCII spaces and tabs.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Chooses one to four bytes by range; for example, U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // The length comes from the lead byte alone, with no validation, so the text must already be
  // valid UTF-8 and pos must be a character start below text.size().
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + len > text.size()) len = text.size() - pos;  // defensive; valid text never gets here
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    // Pages are mostly ASCII: skip eight plain bytes at a time.
    if (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A word with no high bit set is eight ASCII bytes; memcpy reads it without any alignment
      // requirement.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = utf8_sequence(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t len = utf8_sequence(bytes, pos, bad);
    if (len == 0) {
      // Each maximal ill-formed subpart becomes one U+FFFD, so the output stays valid UTF-8.
      append_utf8(out, kReplacement);
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  // Each byte is its own code point: E9 becomes U+00E9, written C3 A9.
  return single_byte_to_utf8(bytes, [](unsigned char b) { return static_cast<char32_t>(b); });
}

std::string cp1252_to_utf8(std::string_view bytes) {
  return single_byte_to_utf8(
      bytes, [](unsigned char b) { return b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char32_t>(b); });
}

std::optional<std::string> charset_of(std::string_view content_type) {
  // Parameters start after each ';'. The first one named charset, in any case, wins; its value is
  // lowercased and one pair of surrounding quotes is removed. Example: text/html; Charset="UTF-8"
  // gives utf-8. Parameters without '=' are skipped.
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    std::string_view param = trim_ascii(content_type.substr(0, semicolon));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim_ascii(param.substr(0, eq))) name.push_back(ascii_lower(c));
    if (name != "charset") continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string lowered;
    for (char c : value) lowered.push_back(ascii_lower(c));
    return lowered;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  if (auto charset = charset_of(content_type)) {
    const std::string& cs = *charset;
    if (cs == "utf-8" || cs == "utf8") return repair_utf8(body);
    if (cs == "iso-8859-1" || cs == "iso8859-1" || cs == "iso_8859-1" || cs == "latin1" || cs == "latin-1" ||
        cs == "l1")
      return latin1_to_utf8(body);
    // US-ASCII is read as its common superset, as browsers do.
    if (cs == "windows-1252" || cs == "cp1252" || cs == "x-cp1252" || cs == "us-ascii" || cs == "ascii")
      return cp1252_to_utf8(body);
    // Any other declared charset: fall through to the guess below.
  }
  // With no charset or an unrecognized one, valid UTF-8 is copied unchanged and anything else is
  // read as windows-1252.
  if (is_valid_utf8(body)) return std::string(body);
  return cp1252_to_utf8(body);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, that is, every character start.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Stops at the start of character n + 1, so the result holds n whole characters. An n of 0 gives
  // an empty view, and a shorter text comes back whole.
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return text.substr(0, pos);
}

// Besides the controls from tab to carriage return and the space, the list includes 1C-1F, U+0085,
// the no-break spaces and the range U+2000-U+200A.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character, never going below
    // begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Surrogates and values above U+10FFFF are not characters; they are answered here so they are
  // never encoded and handed to a matcher that skips UTF checks.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // Ask the same Unicode tables the patterns use; the Basic Multilingual Plane once, in a table.
  static const Regex digit(R"(\d)", Regex::kAnchored);
  auto ask = [&](char32_t c) {
    std::string encoded;
    append_utf8(encoded, c);
    return digit.search(encoded);
  };
  // Built once, on the first non-ASCII query, by matching every non-surrogate code point from
  // U+0080 to U+FFFF; code points above that range are asked on each call.
  static const std::unique_ptr<std::bitset<0x10000>> bmp = [&] {
    auto table = std::make_unique<std::bitset<0x10000>>();
    for (char32_t c = 0x80; c < 0x10000; ++c)
      if (c < 0xD800 || c > 0xDFFF) (*table)[c] = ask(c);
    return table;
  }();
  return cp < 0x10000 ? (*bmp)[cp] : ask(cp);
}

std::optional<int> decimal_digit_value(char32_t cp) {
  if (!is_decimal_digit(cp)) return std::nullopt;
  // Decimal digits come in runs of ten that start at zero, so the distance to the
  // start of the run gives the value.
  char32_t start = cp;
  while (start > 0 && is_decimal_digit(start - 1)) --start;
  // Example: U+0665 walks back to U+0660 and gives 5. The modulo covers longer runs such as
  // U+1D7CE-U+1D7FF, where U+1D7D8 is 10 past the start and gives 0.
  return static_cast<int>((cp - start) % 10);
}

// ASCII is lowercased and only two non-ASCII code points change: the Kelvin sign becomes k and
// U+0130 becomes i plus U+0307. Every other non-ASCII character is copied byte for byte.
std::string lower_for_ascii_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(ascii_lower(text[pos++]));
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == 0x212A) {
      out.push_back('k');  // KELVIN SIGN
    } else if (cp == 0x0130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to i + combining dot
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Uppercases ASCII and maps the listed non-ASCII characters to ASCII capitals, such as the sharp s
// to SS. The output can be longer than the input, so byte offsets do not carry over.
std::string upper_for_ascii_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(ascii_upper(text[pos++]));
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case 0x0131: out += "I"; break;   // dotless i
      case 0x017F: out += "S"; break;   // long s
      case 0x00DF: out += "SS"; break;  // sharp s
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      default: out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace vesk::kpi

#pragma once
// Unicode text helpers for the extractors: everything works on UTF-8 and counts
// characters (code points), never bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::kpi {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, replacing each maximal ill-formed subsequence by U+FFFD.
std::string repair_utf8(std::string_view bytes);
// ISO-8859-1 and Windows-1252 to UTF-8. The five unassigned Windows-1252 bytes map
// to the C1 controls, as browsers do, so no byte is ever lost or invalid.
std::string latin1_to_utf8(std::string_view bytes);
std::string cp1252_to_utf8(std::string_view bytes);

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type);
// An answer body as text: the declared charset when we know it (UTF-8, ISO-8859-1,
// Windows-1252 and their aliases); otherwise UTF-8 when the bytes are valid UTF-8,
// else Windows-1252. The result is always valid UTF-8.
std::string decode_body(std::string_view body, std::string_view content_type);

// Code points in valid UTF-8 text.
std::size_t char_count(std::string_view text);
// The first n characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Reads one code point of valid UTF-8 text at pos and advances pos.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// White space as str.strip() and float() see it (Unicode; includes the no-break space).
bool is_unicode_space(char32_t cp);
std::string_view trim_unicode_space(std::string_view text);
// A Unicode decimal digit (general category Nd), as the patterns' \d sees it.
bool is_decimal_digit(char32_t cp);
// Value 0-9 of a Unicode decimal digit, else nothing.
std::optional<int> decimal_digit_value(char32_t cp);

// Full Unicode case mapping restricted to what can yield ASCII letters: enough to
// search the result for an ASCII phrase exactly as a full case mapping would.
std::string lower_for_ascii_search(std::string_view text);
std::string upper_for_ascii_search(std::string_view text);

}  // namespace vesk::kpi

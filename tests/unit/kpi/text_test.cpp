/*
 * Checks the text helpers. decode_body turns raw body bytes into UTF-8, using the declared
 * charset, then valid UTF-8, then windows-1252. is_valid_utf8 and repair_utf8 reject and replace
 * malformed bytes. char_count and first_chars work per code point. decimal_digit_value and the
 * search case mappings handle characters beyond ASCII.
 */
#include "kpi/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::kpi {
namespace {

// The charset parameter is matched without regard to case and may be quoted. With UTF-8 declared,
// bad bytes become replacement characters instead of sending the body to windows-1252. An unknown
// charset such as koi8-r is ignored and the guess applies.
TEST(DecodeBody, DeclaredCharsetThenUtf8ThenWindows1252) {
  const struct {
    const char* name;
    std::string body;
    const char* content_type;
    std::string text;
  } cases[] = {
      {"utf-8 declared",
       "Espa\xC3\xB1"
       "a",
       "text/html; charset=utf-8",
       "Espa\xC3\xB1"
       "a"},
      {"utf-8 declared, bad bytes replaced",
       "a\xFF"
       "b\xC3",
       "text/html;charset=UTF-8",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"latin-1 keeps C1 controls", "\xF1\x80", "text/html; charset=\"ISO-8859-1\"", "\xC3\xB1\xC2\x80"},
      {"windows-1252 maps the euro sign", "\x80\xF1", "text/html; Charset=windows-1252", "\xE2\x82\xAC\xC3\xB1"},
      {"undeclared valid utf-8", "\xC3\xB1", "text/html", "\xC3\xB1"},
      {"undeclared invalid utf-8 reads as windows-1252", "\xF1\x93", "", "\xC3\xB1\xE2\x80\x9C"},
      {"unknown charset falls back to the guess", "\xF1", "text/html; charset=koi8-r", "\xC3\xB1"},
      {"unassigned windows-1252 byte", "\x81", "", "\xC2\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = decode_body(c.body, c.content_type);
    EXPECT_EQ(text, c.text);
    // Whichever path decoded the body, the text handed on must be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(Utf8, RejectsWhatTheMatcherWouldRefuse) {
  // Each of these byte sequences must be refused, and repairing it must give text that passes the
  // same check.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(bad)));
  }
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80 \xE2\x82\xAC"));
  // A truncated sequence is one replacement character, then decoding resumes.
  EXPECT_EQ(repair_utf8("\xE2\x82"
                        "A"),
            "\xEF\xBF\xBD"
            "A");
}

TEST(Utf8, CountsAndCutsByCharacter) {
  // Five characters in 11 bytes: one, two, three, four and one bytes.
  const std::string text = "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(char_count(text), 5u);
  // Three characters take the first 1 + 2 + 3 = 6 bytes. A count above the length returns the
  // whole text, and zero returns an empty one.
  EXPECT_EQ(first_chars(text, 3), "a\xC3\xB1\xE2\x82\xAC");
  EXPECT_EQ(first_chars(text, 50), text);
  EXPECT_EQ(first_chars(text, 0), "");
}

TEST(UnicodeDigits, ValuesFromTheirRuns) {
  EXPECT_EQ(decimal_digit_value(U'7'), 7);
  EXPECT_EQ(decimal_digit_value(0x0669), 9);   // Arabic-Indic nine
  // Digits are found by runs of ten code points. 0x1D7D8 starts a run, so its value is 0, and
  // 0x1D7E1 = 0x1D7D8 + 9 gives 9.
  EXPECT_EQ(decimal_digit_value(0x1D7D8), 0);  // mathematical double-struck zero (third run of ten)
  EXPECT_EQ(decimal_digit_value(0x1D7E1), 9);
  EXPECT_EQ(decimal_digit_value(0x00B2), std::nullopt);  // superscript two is no decimal digit
  EXPECT_EQ(decimal_digit_value(U'a'), std::nullopt);
}

TEST(CaseMapping, OnlyWhatCanBecomeAscii) {
  // One character may map to several. The second call expands a single character to ST and leaves
  // the final two-byte character as it was.
  EXPECT_EQ(lower_for_ascii_search("DIS\xE2\x84\xAA \xC4\xB0"), "disk i\xCC\x87");
  EXPECT_EQ(upper_for_ascii_search("recur\xC5\xBFos \xC4\xB1 \xEF\xAC\x86 \xC3\xA9"), "RECURSOS I ST \xC3\xA9");
}

}  // namespace
}  // namespace vesk::kpi

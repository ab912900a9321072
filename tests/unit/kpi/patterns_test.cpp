// The scans pick their own start positions to stay linear; here they are held against a
// plain left-to-right search with the same pattern, which is what they must equal.
#include "kpi/patterns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk::kpi::patterns {
namespace {

using F = Regex::Flags;

// Collects the captured group of every regex match, up to limit matches, as owned strings so they
// can be compared with the scanners' output.
std::vector<std::string> groups_of(const Regex& re, std::string_view page, std::size_t limit = SIZE_MAX) {
  std::vector<std::string> out;
  for (const Match& m : re.find_all(page, limit)) out.emplace_back(m.group(page));
  return out;
}

// Copies the string_views into owned strings so that EXPECT_EQ compares them with groups_of's
// result.
std::vector<std::string> to_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

// Holds the plain regexes that the scanners must agree with. Each scanner is paired with its
// pattern constant and the same flags.
struct Oracle {
  Regex value_block{kValueBlock, F::kCaseless};
  Regex script{kScript, F::kCaseless};
  Regex activos{kActivos, F::kCaseless};
  Regex empty_block{kEmptyBlock, F::kCaseless};
  Regex filled_block{kFilledBlock, F::kCaseless};
  // kDotAll lets a dot in the snippet pattern cross line breaks. The other patterns here match
  // case-insensitively or use no flags.
  Regex snippet{kSnippet, F::kDotAll};
  Regex diagnostic{kDiagnosticValue};
};

// Compares every scanner with its regex on one page. Lists compare in full and in order, the
// activos digits against the first match only, and the two block checks as booleans.
void expect_same_as_plain_search(const Oracle& oracle, const std::string& page) {
  std::vector<std::string> blocks;
  // The callback returns false on each call, and the collected list must equal every regex match,
  // so false has to mean the scan continues.
  for_each_value_block(page, [&](std::string_view b) {
    blocks.emplace_back(b);
    return false;
  });
  EXPECT_EQ(blocks, groups_of(oracle.value_block, page));

  std::vector<std::string> scripts;
  for_each_script(page, [&](std::string_view s) {
    scripts.emplace_back(s);
    return false;
  });
  EXPECT_EQ(scripts, groups_of(oracle.script, page));

  auto first_activos = oracle.activos.find(page);
  auto digits = activos_digits(page);
  // Presence must agree before the digits are dereferenced; the ASSERT ends this helper if only
  // one side found something.
  ASSERT_EQ(digits.has_value(), first_activos.has_value());
  if (digits) {
    EXPECT_EQ(*digits, first_activos->group(page));
  }

  EXPECT_EQ(has_empty_block(page), oracle.empty_block.search(page));
  EXPECT_EQ(has_filled_block(page), oracle.filled_block.search(page));
  // The same limits, 10 and 20, are passed to both sides, so truncation at the limit is compared
  // too.
  EXPECT_EQ(to_strings(snippets(page, 10)), groups_of(oracle.snippet, page, 10));
  EXPECT_EQ(to_strings(diagnostic_values(page, 20)), groups_of(oracle.diagnostic, page, 20));
}

TEST(PageScans, MatchAPlainSearchOnCraftedPages) {
  const Oracle oracle;
  // A 420-character run placed between a block's opening and its closing tag, so the scans are
  // compared on far-apart tags.
  const std::string long_text(420, 'x');
  const std::vector<std::string> pages = {
      "",
      "<span class=sv-kpi-val>1%</span>",
      "<a <b class=sv-kpi-val>1%</span>",           // two "<" in one tag
      "<a> sv-kpi-val <b class=x>2%</span>",        // marker outside any tag
      "<a class=xsv-kpi-val sv-kpi-val>3%</span>",  // first occurrence not a word
      "<a class=xsv-kpi-valx>3%</span><b class='sv-kpi-val'>4</SPAN>",
      "<p class=sv-kpi-val>" + long_text + "</span><i class=sv-kpi-val>5%</span>",
      "<p class=sv-kpi-val sv-kpi-val sv-kpi-val>" + long_text + "</span>",
      "<p class=sv-kpi-val>6%</span</span><q class=SV-KPI-VAL>7%</span>",
      "<p class=sv-kpi-val>no close at all",
      "sv-kpi-val sv-kpi-val no tag end",
      "<s class=sv-kpi-val><b>8</b></span> <s class=sv-kpi-val> 12345678901234567890x9</span>",
      "<s class=sv-kpi-val>  <i>1</i></span>",
      "<script>a</script><SCRIPT x>b</Script><script>c",
      "<script src=x><script>cpu: 4</script></script>",
      "<scriptx>d</script>",
      "12 3 activo 45 ACTIVOS",
      "123456789 x 9 activos",
      "\xD9\xA1\xD9\xA2 activos",
      "<i class=\"sv-kpi-val\xC3\xA9\">\xC3\xA9 9%</span>",  // a letter after the marker: no word end
      "<i class=\"\xC3\xA9sv-kpi-val\">9%</span>",
      "<i class=\"sv-kpi-val\">" + std::string(100, '\n') + "1%</span>",
      "<i class=\xC5\xBFv-kpi-val>5%</span><i class=Sv-\xE2\x84\xAApi-VAL>6%</span>",  // long s, Kelvin sign
      "<i class=\"x-sv-kpi-val\">\xC5\xBF-v-sv--sv-kpi-val 7%</span>",
      "-sv-kpi-val> 8 activos",
      "\xF0\x9D\x9F\x8F\xF0\x9D\x9F\x90 activos",  // mathematical digits outside the BMP
  };
  // The page text is attached to each failure, so a mismatch can be repeated by hand.
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    expect_same_as_plain_search(oracle, page);
  }
}

// Builds 4000 random pages from fragments that mix markers, case variants, near-miss spellings,
// broken tags, script tags, digits and multibyte characters. Each page is checked the same way as
// the crafted ones.
TEST(PageScans, MatchAPlainSearchOnGeneratedPages) {
  const Oracle oracle;
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "<span class=",
                                           "sv-kpi-val",
                                           "SV-KPI-VAL",
                                           "sv-kpi-value",
                                           "x",
                                           " ",
                                           "\n",
                                           "</span",
                                           "</SPAN>",
                                           "<script>",
                                           "</script>",
                                           "<SCRIPT a='b'>",
                                           "1",
                                           "42",
                                           "%",
                                           "activos",
                                           " activo",
                                           "cpu: ",
                                           "\xC3\xA9",
                                           "\xC5\xBF",
                                           "\xD9\xA3",
                                           "\xE2\x84\xAA",
                                           "s",
                                           "v",
                                           "-kpi-val",
                                           "sv-",
                                           "\xF0\x9D\x9F\x8F",
                                           "<b>",
                                           "</b>",
                                           std::string(150, 'y'),
                                           "\"",
                                           "-",
                                           "_"};
  std::mt19937 random(20240611);  // fixed: a failure must reproduce
  // The length range includes zero, so empty pages also occur.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 40);
  for (int round = 0; round < 4000; ++round) {
    std::string page;
    for (std::size_t n = length(random); n > 0; --n) page += pieces[pick(random)];
    SCOPED_TRACE(page);
    expect_same_as_plain_search(oracle, page);
    // Stops at the first failing page, so the log shows one page to reproduce rather than a flood
    // of them.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vesk::kpi::patterns

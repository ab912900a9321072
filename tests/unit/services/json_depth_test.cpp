/*
 * Table-driven checks of json_nesting_exceeds. Bracket depth counts only outside string literals
 * and respects backslash escapes, so a closing quote preceded by an escaped backslash still ends
 * the string. Stray closers never push depth below zero, and unterminated text is still judged by
 * the depth it reached. A second test pins kMaxJsonNesting as the deepest input the default limit
 * accepts.
 */
#include "services/json_depth.hpp"

#include <gtest/gtest.h>

namespace vesk::services {
namespace {

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* text;
    std::size_t limit;
    bool exceeds;
  };
  const Case cases[] = {
      {"", 0, false},
      {"42", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {"[[], [], {}]", 2, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[\\", [1]])", 1, true},
      {R"(["\\", [[1]]])", 2, true},
      {"]]]]][[", 1, true},  // stray closers do not buy depth
      {"[[[[ unterminated", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds);
  }
}

// Exactly kMaxJsonNesting opening brackets must pass, and wrapping them in one more pair must
// fail, so the default limit is inclusive.
TEST(JsonNesting, DefaultLimitLetsOrdinaryDocumentsThrough) {
  std::string deep(kMaxJsonNesting, '[');
  deep += std::string(kMaxJsonNesting, ']');
  EXPECT_FALSE(json_nesting_exceeds(deep));
  EXPECT_TRUE(json_nesting_exceeds("[" + deep + "]"));
}

}  // namespace
}  // namespace vesk::services

/*
 * Checks three parts of KPI results. level_for sorts a max figure into ok, warning or danger at
 * its boundaries. _safe_float reads a whole text as one finite number. KpiResult::to_json writes
 * members in a fixed order, writes absent figures as null, and writes different members for
 * success and failure.
 */
#include "kpi/result.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vesk::kpi {
namespace {

// 90.99 stays warning and 84.99 stays ok, so the figure is not rounded before it is compared.
// Figures below zero and above 100 still get a level.
TEST(LevelRule, BoundariesUseTheFigureAsHeld) {
  const struct {
    double max;
    const char* level;
  } cases[] = {
      {91, "danger"}, {90.99, "warning"}, {90.9, "warning"}, {85, "warning"}, {84.99, "ok"},
      {84.9, "ok"},   {0, "ok"},          {-5, "ok"},        {150, "danger"}, {112.5, "danger"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(c.max), c.level) << c.max;
}

// A comma is always a decimal point, so "1,234" is 1.234, and a text holding both separators is
// refused. Blanks around the number are dropped and Unicode decimal digits count. The result must
// be finite: overflow, nan and inf are refused, while underflow gives 0. Hex, underscores, inner
// spaces and trailing letters are refused.
TEST(SafeFloat, ReadsTheWholeTextAsOneNumber) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"45", 45},
      {"45,5", 45.5},
      {" 7.25 ", 7.25},
      {"12.", 12},
      {".5", 0.5},
      {",5", 0.5},
      {"1,234", 1.234},
      {"1,5", 1.5},
      {"-3", -3},
      {"+3", 3},
      {"1e2", 100},
      {"1E-1", 0.1},
      {"2.5e+1", 25},
      {"\xC2\xA0"
       "45\t\n",
       45},                                     // no-break space and ASCII blanks around
      {"\xD9\xA4\xD9\xA5", 45},                 // Arabic-Indic four five
      {"\xEF\xBC\x91\xEF\xBC\x92", 12},         // full-width one two
      {"\xF0\x9D\x9F\x8E\xF0\x9D\x9F\x97", 9},  // mathematical bold zero nine
      {"1e-400", 0},                            // underflow is zero, as any reader gives it
      {"1,234.5", std::nullopt},
      {"1.234,5", std::nullopt},
      {"45%", std::nullopt},
      {"4 5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1e400", std::nullopt},         // no finite figure
      {"\xE2\x85\xA0", std::nullopt},  // Roman numeral one is a number, not a decimal digit
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_safe_float(c.text), c.value);
  }
}

TEST(KpiResultJson, SuccessWritesAbsentFiguresAsNullInOrder) {
  // Absent figures are written as null and max is taken from the present ones only: 42.5 here,
  // which level_for puts at ok.
  KpiResult only_ram = KpiResult::success({std::nullopt, 42.5, std::nullopt});
  EXPECT_EQ(only_ram.to_json().dump(),
            R"({"ok":true,"cpu":null,"ram":42.5,"disk":null,"max":42.5,"level":"ok","docker_activos":null})");

  only_ram.docker_activos = 7;
  EXPECT_EQ(only_ram.to_json()["docker_activos"], 7);
}

TEST(KpiResultJson, ServersDetailOnlyWhenHeld) {
  // Figures are doubles, so the whole-number disk of 10 dumps as 10.0.
  KpiResult r = KpiResult::success({91.5, std::nullopt, 10});
  EXPECT_FALSE(r.to_json().contains("servers_detail"));

  // A null name is written as JSON null. The second detail's max is the largest of 1, 2 and 3, and
  // servers_detail is placed between level and docker_activos.
  r.servers_detail = std::vector<ServerDetail>{{"web-1", {91.5, std::nullopt, 10}}, {nullptr, {1, 2, 3}}};
  EXPECT_EQ(r.to_json().dump(),
            R"({"ok":true,"cpu":91.5,"ram":null,"disk":10.0,"max":91.5,"level":"danger","servers_detail":[)"
            R"({"name":"web-1","cpu":91.5,"ram":null,"disk":10.0,"max":91.5,"level":"danger"},)"
            R"({"name":null,"cpu":1.0,"ram":2.0,"disk":3.0,"max":3.0,"level":"ok"}],"docker_activos":null})");
}

TEST(KpiResultJson, FailureCarriesErrorAndOptionalDebugOnly) {
  KpiResult r = KpiResult::failure("timeout");
  // to_json of a failure writes only ok and error, plus _debug once debug is set.
  r.docker_activos = 3;  // never written on a failure
  EXPECT_EQ(r.to_json().dump(), R"({"ok":false,"error":"timeout"})");
  r.debug = Json{{"html_len", 0}};
  EXPECT_EQ(r.to_json().dump(), R"({"ok":false,"error":"timeout","_debug":{"html_len":0}})");
}

}  // namespace
}  // namespace vesk::kpi

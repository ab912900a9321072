/*
 * Tests _parse_kpis, which reads CPU, RAM and disk percentages and a container count from a
 * monitoring page's HTML. The first pass takes up to three figures, in page order, from elements
 * whose class holds the sv-kpi-val marker. When that pass yields nothing, the second pass takes
 * them from the first script holding a known figure name. The "N activos" count is searched across
 * the whole page. The helpers build pages from marker blocks, and expect_cases compares the
 * result's JSON with expected text. Further tests check character-based limits, ill-formed UTF-8
 * and pages built to force slow searching.
 */
#include "kpi/html_extract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::kpi {
namespace {

std::string block(const std::string& inner, const std::string& cls = "sv-kpi-val") {
  // cls defaults to the marker; tests pass other classes to probe how the marker is matched.
  return "<span class=\"" + cls + "\">" + inner + "</span>";
}

std::string page_of(std::initializer_list<std::string> blocks, const std::string& extra = "") {
  std::string page = "<html><body><h2>Recursos del sistema</h2>";
  for (const auto& b : blocks) page += "<div class=\"card\">" + b + "</div>\n";
  return page + extra + "</body></html>";
}

struct Case {
  const char* name;
  std::string page;
  const char* expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dump in the message shows the actual JSON when it differs.
    EXPECT_EQ(_parse_kpis(c.page).to_json(), Json::parse(c.expected)) << _parse_kpis(c.page).to_json().dump();
  }
}

// The result when neither pass finds a usable figure; docker_activos is then absent.
constexpr const char* kNoKpis = R"({"ok": false, "error": "no_kpis_found"})";

TEST(ValueBlocks, ReadFiguresInPageOrder) {
  // 250% is outside 0-100 and is skipped, so 34 moves into the ram slot. Here max 56 gives level
  // ok.
  expect_cases({
      {"impossible figure skipped, scan goes on", page_of({block("12%"), block("250%"), block("34 %"), block("56%")}),
       R"({"ok": true, "cpu": 12, "ram": 34, "disk": 56, "max": 56, "level": "ok", "docker_activos": null})"},
      {"inner elements are removed",
       page_of({block("<b>45</b>%"), block("<span>46</span>"), block("\n  <i>47 %</i>  \n")}),
       R"({"ok": true, "cpu": 45, "ram": 46, "disk": 47, "max": 47, "level": "ok", "docker_activos": null})"},
      {"range edges and commas", page_of({block("100%"), block("100.5%"), block("0%"), block("1,234%")}),
       R"({"ok": true, "cpu": 100, "ram": 0, "disk": 1.234, "max": 100, "level": "danger", "docker_activos": null})"},
      {"unreadable candidates skip the block; no second number is tried",
       page_of({block("1.234,5%"), block("1.2.3%"), block("CPU 45"), block("load 3% of 50%"), block("45")}),
       R"({"ok": true, "cpu": 3, "ram": 45, "disk": null, "max": 45, "level": "ok", "docker_activos": null})"},
      {"five usable blocks: the first three",
       page_of({block("1%"), block("2%"), block("3%"), block("4%"), block("5%")}),
       R"({"ok": true, "cpu": 1, "ram": 2, "disk": 3, "max": 3, "level": "ok", "docker_activos": null})"},
      {"marker as a whole word in any element, any case",
       page_of({block("10%", "sv-kpi-value"), block("11%", "sv-kpi-val-label"), block("12%", "x-sv-kpi-val"),
                "<DIV CLASS=SV-KPI-VAL>13%</SPAN>", block("14%", "sv-kpi-val2")}),
       R"({"ok": true, "cpu": 11, "ram": 12, "disk": 13, "max": 13, "level": "ok", "docker_activos": null})"},
      {"no-break space and Unicode digits", page_of({block("\xC2\xA0\xD9\xA4\xD9\xA5\xC2\xA0%")}),
       R"({"ok": true, "cpu": 45, "ram": null, "disk": null, "max": 45, "level": "ok", "docker_activos": null})"},
  });
}

TEST(ValueBlocks, BlockLengthCountsCharacters) {
  auto page_with_block_of = [](std::size_t chars, const std::string& filler) {
    std::string inner = "5%";
    while (inner.size() < 2 + (chars - 2) * filler.size()) inner += filler;
    return "<span class=sv-kpi-val>" + inner + "</span>";
  };
  // "é" is two bytes: 400 characters are 798 bytes and must still be found.
  for (const std::string filler : {"x", "\xC3\xA9"}) {
    SCOPED_TRACE(filler);
    EXPECT_TRUE(_parse_kpis(page_with_block_of(400, filler)).ok);
    EXPECT_FALSE(_parse_kpis(page_with_block_of(401, filler)).ok);
  }
}

TEST(ValueBlocks, ATagWithoutCloseWithinReachGivesNoBlock) {
  // The first tag has no "</span" within 400 characters; the search resumes after it.
  const std::string page = "<p class=sv-kpi-val>" + std::string(500, 'x') + "</span><span class=sv-kpi-val>7%</span>";
  expect_cases(
      {{"resume", page,
        R"({"ok": true, "cpu": 7, "ram": null, "disk": null, "max": 7, "level": "ok", "docker_activos": null})"}});
}

TEST(ScriptData, FirstScriptWithAnyFigureDecides) {
  expect_cases({
      {"no blocks: script figures by position", R"(<script>var d = {"ram": 60, "disk": 70};</script>)",
       R"({"ok": true, "cpu": 60, "ram": 70, "disk": null, "max": 70, "level": "ok", "docker_activos": null})"},
      {"blocks without values: pass 2 runs",
       page_of({block(""), block("n/a")}, "<script>cpu: 5, mem: 6, disco: 7</script>"),
       R"({"ok": true, "cpu": 5, "ram": 6, "disk": 7, "max": 7, "level": "ok", "docker_activos": null})"},
      {"first matching script has only an impossible figure",
       R"(<script>x = 1</script><SCRIPT type="m">cpu: 150</SCRIPT><script>cpu: 50</script>)", kNoKpis},
      {"longer names and word boundaries", R"(<script>percent_cpu: 3; program: 12; memoria: 40</script>)",
       R"({"ok": true, "cpu": 3, "ram": 12, "disk": null, "max": 12, "level": "ok", "docker_activos": null})"},
      {"first place where the word and a number follow each other",
       R"(<script>cpu_pct: 5, cpu: 7, 'memory' : 8.5, "storage":9</script>)",
       R"({"ok": true, "cpu": 7, "ram": 8.5, "disk": 9, "max": 9, "level": "ok", "docker_activos": null})"},
      {"an unreadable run leaves no gap", R"(<script>cpu: 1.2.3, ram: 4</script>)",
       R"({"ok": true, "cpu": 4, "ram": null, "disk": null, "max": 4, "level": "ok", "docker_activos": null})"},
      {"script without a close is no script", R"(<script>cpu: 5)", kNoKpis},
      {"nothing at all", "<html><body>hello</body></html>", kNoKpis},
  });
}

TEST(ContainerCount, FirstMatchInTheWholePage) {
  // Needs at least one KPI, since the count is reported only alongside figures, as the final check
  // shows.
  const std::string one = page_of({block("5%")}, "");
  const struct {
    const char* text;
    Json expected;
  } cases[] = {
      {"<p>12 activos</p>", 12},
      {"<p>1 ACTIVO</p>", 1},
      {"<p>3activos</p>", nullptr},
      {"<p>5 actividades</p>", nullptr},
      {"<p>7\xC2\xA0"
       "activos</p>",
       7},
      {"<p>99999999999999999999999 activos</p>", nullptr},  // does not fit a whole number
      {"<p>1234 and 8 activos</p>", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_parse_kpis(one + c.text).to_json()["docker_activos"], c.expected);
  }
  EXPECT_FALSE(_parse_kpis("<p>12 activos</p>").to_json().contains("docker_activos"));
}

TEST(HtmlExtraction, IllFormedBytesAreReadAsReplacementCharacters) {
  // The stray bytes read as replacement characters and do not hide the 42 that follows.
  const std::string page = "<span class=sv-kpi-val>\xff\xfe 42%</span>\xc3";
  EXPECT_EQ(_parse_kpis(page).figures.cpu, 42);
}

// Pages built to make a search from every position quadratic; they must still be read
// (a hang here shows up as the test's time-out).
TEST(HtmlExtraction, HostilePagesAreReadLikeAnyOther) {
  // Builds piece repeated times times, with room reserved once.
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string good = "<span class=sv-kpi-val>5%</span>";
  const struct {
    const char* name;
    std::string page;
    std::optional<double> cpu;
  } cases[] = {
      {"open tags that never close", repeat("<", 1 << 21) + "sv-kpi-val", std::nullopt},
      {"one endless tag full of markers", "<" + repeat("sv-kpi-val ", 1 << 17) + ">" + repeat("x", 500), std::nullopt},
      {"markers without tags", repeat("sv-kpi-val", 1 << 18) + good, 5},
      {"scripts that never close", repeat("<script>", 1 << 18) + "cpu: 5", std::nullopt},
      {"digits without activos", good + repeat("1", 1 << 21) + " activ", 5},
      {"tags inside a block", "<span class=sv-kpi-val>" + repeat("<", 399) + "</span>" + good, 5},
      {"digits inside a block", repeat("<span class=sv-kpi-val>" + repeat("1", 390) + "x%</span>", 2000) + good, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parse_kpis(c.page).figures.cpu, c.cpu);
  }
}

}  // namespace
}  // namespace vesk::kpi

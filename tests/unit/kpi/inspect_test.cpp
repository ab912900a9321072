/*
 * Tests the page inspection helpers that sit beside the KPI reader. _base_url cuts a URL down to
 * scheme and authority, and kpi_blocks_empty and spa_markers classify a page. debug_record builds
 * a diagnostic JSON whose key order depends on the DebugForm value. diagnostic_answer reports the
 * status, the page head, raw marker snippets and the _parse_kpis result. Lengths and cuts count
 * characters rather than bytes.
 */
#include "kpi/inspect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kpi/html_extract.hpp"

namespace vesk::kpi {
namespace {

TEST(BaseUrl, KeepsSchemeAndAuthorityOnly) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"http://10.0.0.5:8080/ui", "http://10.0.0.5:8080"},
      {"https://mon.example.com/ui/index.html?tab=1#top", "https://mon.example.com"},
      {"http://user:pw@host:81", "http://user:pw@host:81"},
      {"http://host?x=/y", "http://host"},
      {"http://host#frag/x", "http://host"},
      {"HTTP://Host.Example:80/Path", "http://Host.Example:80"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"  \thttp://h\t/x", "http://h"},  // leading blanks and tabs are dropped, as browsers do
      {"host:8080/ui", "host://"},       // "host" reads as a scheme
      {"/ui", "://"},
      {"", "://"},
  };
  // The scheme is lower-cased while the host keeps its case. A query or fragment ends the
  // authority even with no path, and user info and IPv6 brackets are kept. Without "://" the text
  // before the first colon is taken as the scheme.
  for (const auto& c : cases) EXPECT_EQ(_base_url(c.url), c.base) << c.url;
}

TEST(PageTests, EmptyBlocks) {
  const struct {
    const char* page;
    bool empty;
  } cases[] = {
      {"<span class=sv-kpi-val></span>", true},
      {"<span class=sv-kpi-val>  \n <b>45</b>%</span>", true},
      {"<span class=SV-KPI-VAL><b>45%</b></span>", true},
      {"<span class=sv-kpi-val></span><span class=sv-kpi-val>5%</span>", true},  // one digit first is not enough
      {"<span class=sv-kpi-val></span><span class=sv-kpi-val> 5%</span>", false},
      {"<span class=sv-kpi-val></span><span class=sv-kpi-val>45%</span>", false},
      {"<span class=sv-kpi-val></span><span class=sv-kpi-val>CPU usage now at 7%</span>", false},
      {"<span class=sv-kpi-val></span><span class=sv-kpi-val>CPU usage right now at 7%</span>", true},
      {"<span class=sv-kpi-val>45%</span>", false},
      {"<p>no blocks</p>", false},
  };
  // A page with no marker at all is not counted as empty, so the answer only concerns pages that
  // have marker blocks.
  for (const auto& c : cases) EXPECT_EQ(kpi_blocks_empty(c.page), c.empty) << c.page;
}

TEST(PageTests, SpaMarkersAreCaseSensitivePlainText) {
  EXPECT_TRUE(spa_markers("<p>${cpu}</p>"));
  EXPECT_TRUE(spa_markers("<p v-bind:class=x>"));
  EXPECT_TRUE(spa_markers("<p ng-bind=x>"));
  // Matching is case-sensitive and literal, so NG-BIND and "$ {" with a space are not markers.
  EXPECT_FALSE(spa_markers("<p NG-BIND=x>$ {x}</p>"));
}

TEST(DebugRecord, TwoMemberOrders) {
  const std::string page = "<h1>RECURSOS del Sistema</h1><span class=sv-kpi-val></span>${x}";
  const Json a = debug_record(page, DebugForm::turned_away);
  const Json b = debug_record(page, DebugForm::failed_html);
  std::vector<std::string> keys_a, keys_b;
  for (const auto& [k, v] : a.items()) keys_a.push_back(k);
  for (const auto& [k, v] : b.items()) keys_b.push_back(k);
  EXPECT_EQ(keys_a, (std::vector<std::string>{"html_len", "html_head", "spa_detected", "kpi_blocks_empty",
                                              "sv_kpi_val_raw", "has_recursos_section"}));
  EXPECT_EQ(keys_b, (std::vector<std::string>{"html_len", "has_recursos_section", "spa_detected", "kpi_blocks_empty",
                                              "sv_kpi_val_raw", "html_head"}));
  EXPECT_EQ(a["html_len"], page.size());
  EXPECT_EQ(a["html_head"], page);
  EXPECT_EQ(a["spa_detected"], true);
  EXPECT_EQ(a["kpi_blocks_empty"], true);
  EXPECT_EQ(a["has_recursos_section"], true);
  // A snippet starts right after the end of the marker's tag. Here it runs to the end of the page.
  EXPECT_EQ(a["sv_kpi_val_raw"], Json::parse(R"(["</span>${x}"])"));
  // Both forms hold the same values; only the key order differs.
  for (const auto& [k, v] : a.items()) EXPECT_EQ(b[k], v) << k;
}

TEST(DebugRecord, LengthsAndCutsCountCharacters) {
  std::string page = "<i class=sv-kpi-val>";
  for (int i = 0; i < 600; ++i) page += "\xC3\xB1";  // ñ, two bytes each
  const Json record = debug_record(page, DebugForm::failed_html);
  // 20 ASCII characters plus 600 two-byte ñ make 620 characters.
  EXPECT_EQ(record["html_len"], 20 + 600);
  // The head is cut at 500 characters: 20 + 480 ñ, which is 960 bytes.
  EXPECT_EQ(record["html_head"].get<std::string>().size(), 20 + 480 * 2);
  ASSERT_EQ(record["sv_kpi_val_raw"].size(), 1u);
  EXPECT_EQ(record["sv_kpi_val_raw"][0].get<std::string>().size(), 80u * 2);
}

TEST(DebugRecord, SnippetsDoNotOverlapAndIgnoreUpperCase) {
  std::string page = "<i class=sv-kpi-val>1%</i><i class=sv-kpi-val>2%</i>";  // both within 80 characters
  for (int i = 0; i < 12; ++i) page += std::string(100, ' ') + "<b class=sv-kpi-val>" + std::to_string(i) + "</b>";
  page += "<b class=SV-KPI-VAL>x</b>";
  const Json raw = debug_record(page, DebugForm::turned_away)["sv_kpi_val_raw"];
  // The first snippet already covers the second marker, so that marker gives no snippet of its
  // own. The twelve later markers are then capped at ten snippets in all. The upper-case marker is
  // not matched here, unlike in _parse_kpis.
  ASSERT_EQ(raw.size(), 10u);
  EXPECT_EQ(raw[0].get<std::string>().substr(0, 28), "1%</i><i class=sv-kpi-val>2%");
  EXPECT_EQ(raw[1].get<std::string>().substr(0, 5), "0</b>");
  EXPECT_TRUE(debug_record("<b class=SV-KPI-VAL></b>", DebugForm::turned_away)["sv_kpi_val_raw"].empty());
}

TEST(DebugRecord, RecursosSectionIsFoundLowerCased) {
  EXPECT_TRUE(debug_record("Recursos Del SISTEMA", DebugForm::failed_html)["has_recursos_section"]);
  // A long s only upper-cases to S; it does not lower-case to s.
  EXPECT_FALSE(debug_record("recur\xC5\xBFos del sistema", DebugForm::failed_html)["has_recursos_section"]);
}

TEST(DiagnosticAnswer, DescribesThePage) {
  const std::string page =
      "<h2>recur\xC5\xBFos del sistema</h2><span class=sv-kpi-val>12%</span>"
      "<span class=sv-kpi-val><b>34</b>%</span><span class=SV-KPI-VAL>9</span>";
  const Json answer = diagnostic_answer(203, page);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // Keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"http_status", "html_length", "html_head", "has_recursos_section",
                                            "sv_kpi_val_raw", "parsed"}));
  EXPECT_EQ(answer["http_status"], 203);
  EXPECT_EQ(answer["html_length"], page.size() - 1);  // the long s is two bytes, one character
  // This check upper-cases the page, while debug_record lower-cases it, so the two can disagree
  // about the same page.
  EXPECT_EQ(answer["has_recursos_section"], true);    // upper-casing turns the long s into S
  // A value is the text up to the first inner tag, so "<b>34</b>%" gives "". The upper-case block
  // is not listed here, though parsed still reads 9 from it as disk.
  EXPECT_EQ(answer["sv_kpi_val_raw"], Json::parse(R"(["12%", ""])"));
  EXPECT_EQ(answer["parsed"], _parse_kpis(page).to_json());
  EXPECT_EQ(answer["parsed"]["cpu"], 12);
  EXPECT_EQ(answer["parsed"]["ram"], 34);
  EXPECT_EQ(answer["parsed"]["disk"], 9);
}

TEST(DiagnosticAnswer, TakesAtMostTwentyValuesAndSixHundredCharacters) {
  std::string page;
  for (int i = 0; i < 25; ++i) page += "<b class=sv-kpi-val>" + std::to_string(i) + "</b>";
  const Json answer = diagnostic_answer(200, page);
  ASSERT_EQ(answer["sv_kpi_val_raw"].size(), 20u);
  EXPECT_EQ(answer["sv_kpi_val_raw"][19], "19");
  // The page is ASCII only, so 600 characters are 600 bytes.
  EXPECT_EQ(answer["html_head"].get<std::string>(), page.substr(0, 600));
}

}  // namespace
}  // namespace vesk::kpi

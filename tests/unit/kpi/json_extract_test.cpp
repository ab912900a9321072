/*
 * Runs monitor JSON bodies through parse_monitor_json and then _parse_json_kpis, and compares the
 * serialised KpiResult with an expected JSON text. The cases fix two reading paths. A "servers"
 * list gives per-server figures, a detail list and aggregate maxima. A flat search over member
 * names runs when that list yields no figure. They also fix how texts, zeros, per cent signs,
 * names and out-of-range numbers are read. Finally they show which bodies parse_monitor_json
 * refuses outright, and which it parses into non-object values that _parse_json_kpis turns down.
 */
#include "kpi/json_extract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::kpi {
namespace {

// One table row: a label that SCOPED_TRACE adds to failure messages, the raw body, and the
// expected to_json output as JSON text.
struct Case {
  const char* name;
  const char* document;
  const char* expected;  // the KPI result as JSON, member order included
};

// An ASSERT failure returns from this helper, so once a case fails to parse or extract, the cases
// after it in the same table are not run.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_monitor_json(c.document);
    ASSERT_TRUE(parsed);
    auto result = _parse_json_kpis(*parsed);
    ASSERT_TRUE(result);
    // ordered_json compares member order too; numbers compare by value (40 == 40.0).
    EXPECT_EQ(result->to_json(), Json::parse(c.expected)) << result->to_json().dump();
  }
}

// Each aggregate is the largest figure of its kind across servers: cpu is max(40, 91.5) = 91.5,
// disk is max(25, 90) = 90, and ram comes only from a, where 200/800 gives 25. A detail's max is
// its own largest present figure, and both levels follow level_for, so 91.5 gives danger.
TEST(ServersFormat, FiguresPerServerAndAggregate) {
  // Server a with cpu 101 leaves no detail, while RAM of 112.5 (900/800) is kept. For b, 49/400 is
  // 12.25 and prints as 12.2. Server c, with a used text of "0", leaves no detail. In the name
  // case, a missing name and ip gives "?", a numeric name gives "?", and an object name is copied
  // unchanged.
  expect_cases({
      {"two servers",
       R"({"servers": [
            {"name": "a", "cpu": {"used_percent": 40}, "mem": {"used_mib": 200, "total_mib": 800},
             "disk": {"use_percent": "25%"}},
            {"name": "b", "cpu": {"used_percent": "91,5"}, "disk": {"use_percent": "90 %"}}]})",
       R"({"ok": true, "cpu": 91.5, "ram": 25, "disk": 90, "max": 91.5, "level": "danger",
           "servers_detail": [
             {"name": "a", "cpu": 40, "ram": 25, "disk": 25, "max": 40, "level": "ok"},
             {"name": "b", "cpu": 91.5, "ram": null, "disk": 90, "max": 91.5, "level": "danger"}],
           "docker_activos": null})"},
      {"zero number is no figure, zero text is",
       R"({"servers": [{"name": "a", "cpu": {"used_percent": 0}, "disk": {"use_percent": 5}},
                       {"name": "b", "cpu": {"used_percent": "0"}}]})",
       R"({"ok": true, "cpu": 0, "ram": null, "disk": 5, "max": 5, "level": "ok",
           "servers_detail": [
             {"name": "a", "cpu": null, "ram": null, "disk": 5, "max": 5, "level": "ok"},
             {"name": "b", "cpu": 0, "ram": null, "disk": null, "max": 0, "level": "ok"}],
           "docker_activos": null})"},
      {"per cent sign: kept for CPU, removed for disk",
       R"({"servers": [{"name": "a", "cpu": {"used_percent": "45%"}, "disk": {"use_percent": "45%"}}]})",
       R"({"ok": true, "cpu": null, "ram": null, "disk": 45, "max": 45, "level": "ok",
           "servers_detail": [{"name": "a", "cpu": null, "ram": null, "disk": 45, "max": 45, "level": "ok"}],
           "docker_activos": null})"},
      {"RAM above total, and rounding half to even",
       R"({"servers": [{"name": "a", "mem": {"used_mib": 900, "total_mib": 800}},
                       {"name": "b", "mem": {"used_mib": 49, "total_mib": 400}},
                       {"name": "c", "mem": {"used_mib": "0", "total_mib": 400}}]})",
       R"({"ok": true, "cpu": null, "ram": 112.5, "disk": null, "max": 112.5, "level": "danger",
           "servers_detail": [
             {"name": "a", "cpu": null, "ram": 112.5, "disk": null, "max": 112.5, "level": "danger"},
             {"name": "b", "cpu": null, "ram": 12.2, "disk": null, "max": 12.2, "level": "ok"}],
           "docker_activos": null})"},
      {"negative used gives a negative RAM figure; texts are read",
       R"({"servers": [{"name": "a", "mem": {"used_mib": "-100", "total_mib": "400"}}]})",
       R"({"ok": true, "cpu": null, "ram": -25, "disk": null, "max": -25, "level": "ok",
           "servers_detail": [{"name": "a", "cpu": null, "ram": -25, "disk": null, "max": -25, "level": "ok"}],
           "docker_activos": null})"},
      {"names: empty name falls to ip, then ?, ip null stays null",
       R"({"servers": [{"name": "", "ip": "10.0.0.1", "cpu": {"used_percent": 1}},
                       {"cpu": {"used_percent": 2}},
                       {"ip": null, "cpu": {"used_percent": 3}},
                       {"name": 0, "cpu": {"used_percent": 4}},
                       {"name": {"x": 1}, "cpu": {"used_percent": 5}}]})",
       R"({"ok": true, "cpu": 5, "ram": null, "disk": null, "max": 5, "level": "ok",
           "servers_detail": [
             {"name": "10.0.0.1", "cpu": 1, "ram": null, "disk": null, "max": 1, "level": "ok"},
             {"name": "?", "cpu": 2, "ram": null, "disk": null, "max": 2, "level": "ok"},
             {"name": null, "cpu": 3, "ram": null, "disk": null, "max": 3, "level": "ok"},
             {"name": "?", "cpu": 4, "ram": null, "disk": null, "max": 4, "level": "ok"},
             {"name": {"x": 1}, "cpu": 5, "ram": null, "disk": null, "max": 5, "level": "ok"}],
           "docker_activos": null})"},
      {"entries that are not objects and servers without figures leave no detail",
       R"({"servers": [1, "x", null, {"name": "idle"}, {"name": "a", "cpu": {"used_percent": 101}},
                       {"name": "b", "disk": {"use_percent": 50}}]})",
       R"({"ok": true, "cpu": null, "ram": null, "disk": 50, "max": 50, "level": "ok",
           "servers_detail": [{"name": "b", "cpu": null, "ram": null, "disk": 50, "max": 50, "level": "ok"}],
           "docker_activos": null})"},
      {"true, lists and objects are no figure",
       R"({"servers": [{"name": "a", "cpu": {"used_percent": true}, "disk": {"use_percent": [50]},
                        "mem": {"used_mib": 10, "total_mib": {"v": 1}}},
                       {"name": "b", "cpu": {"used_percent": 7}}]})",
       R"({"ok": true, "cpu": 7, "ram": null, "disk": null, "max": 7, "level": "ok",
           "servers_detail": [{"name": "b", "cpu": 7, "ram": null, "disk": null, "max": 7, "level": "ok"}],
           "docker_activos": null})"},
  });
}

// Servers that yield no figure, or a "servers" member that is not a list, send extraction to the
// top-level flat search, and the result then has no servers_detail. A bare "cpu" member inside a
// list entry is neither a server figure nor found by that search.
TEST(ServersFormat, FallsThroughToTheFlatSearch) {
  expect_cases({
      {"no server figure, flat cpu at the top", R"({"servers": [{"name": "a", "cpu": 50}], "cpu": 30})",
       R"({"ok": true, "cpu": 30, "ram": null, "disk": null, "max": 30, "level": "ok", "docker_activos": null})"},
      {"servers as an object: flat search only", R"({"servers": {"cpu": {"used_percent": 20}}, "mem_used": 40})",
       R"({"ok": true, "cpu": null, "ram": 40, "disk": null, "max": 40, "level": "ok", "docker_activos": null})"},
      {"no figures anywhere; the list is not searched", R"({"servers": [{"name": "a", "cpu": 50}]})",
       R"({"ok": false, "error": "json_no_metrics"})"},
      {"empty list", R"({"servers": []})", R"({"ok": false, "error": "json_no_metrics"})"},
  });
}

// Member names are lower-cased and matched by the keys they contain: program_count counts as ram
// and fs_usage_root counts as disk. For each kind, the first matching member decides, even when
// its value is no figure. In the nested case, disk comes out as 60 from metrics.disk, not 70 from
// resources.disk_pct.
TEST(FlatFormat, FirstMatchingMemberDecides) {
  // Unlike the servers format, the flat search takes numeric zero and values outside 0 to 100 as
  // they stand. Here 150 gives a danger level and -5 is a valid ram figure.
  expect_cases({
      {"document order", R"({"cpu_count": 8, "cpu": 50})",
       R"({"ok": true, "cpu": 8, "ram": null, "disk": null, "max": 8, "level": "ok", "docker_activos": null})"},
      {"a non-number still ends the search", R"({"cpu_model": "Xeon", "ram": 10, "system": {"cpu": 50}})",
       R"({"ok": true, "cpu": null, "ram": 10, "disk": null, "max": 10, "level": "ok", "docker_activos": null})"},
      {"nested objects in their order",
       R"({"resources": {"disk_pct": 70}, "stats": {"memory_pct": 40}, "system": {"cpu": 30}, "metrics": {"disk": 60}})",
       R"({"ok": true, "cpu": 30, "ram": 40, "disk": 60, "max": 60, "level": "ok", "docker_activos": null})"},
      {"names lower-cased; words inside longer names", R"({"CPU": 20, "program_count": 4, "fs_usage_root": "12,5"})",
       R"({"ok": true, "cpu": 20, "ram": 4, "disk": 12.5, "max": 20, "level": "ok", "docker_activos": null})"},
      {"Kelvin sign lower-cases to k", R"({"DIS\u212a": 33})",
       R"({"ok": true, "cpu": null, "ram": null, "disk": 33, "max": 33, "level": "ok", "docker_activos": null})"},
      {"no range check", R"({"cpu": 150, "ram": -5})",
       R"({"ok": true, "cpu": 150, "ram": -5, "disk": null, "max": 150, "level": "danger", "docker_activos": null})"},
      {"zero is a figure here", R"({"cpu": 0})",
       R"({"ok": true, "cpu": 0, "ram": null, "disk": null, "max": 0, "level": "ok", "docker_activos": null})"},
      {"true and per cent texts are no figure", R"({"cpu": true, "ram": "45%", "disk": null})",
       R"({"ok": false, "error": "json_no_metrics"})"},
      {"nothing relevant", R"({"status": "up"})", R"({"ok": false, "error": "json_no_metrics"})"},
      {"a number too large for a double is no figure, the rest still counts",
       R"({"cpu": 1e400, "ram": 20, "junk": -1e999})",
       R"({"ok": true, "cpu": null, "ram": 20, "disk": null, "max": 20, "level": "ok", "docker_activos": null})"},
  });
}

// For arrays, strings, numbers and null, _parse_json_kpis returns an empty result. This differs
// from the present ok:false result that the json_no_metrics cases produce.
TEST(JsonExtraction, OnlyObjectsAreDocuments) {
  for (const char* text : {"[1, 2]", "\"cpu\"", "5", "null"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_monitor_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(_parse_json_kpis(*parsed));
  }
}

TEST(JsonExtraction, BodiesThatAreNotUsableJson) {
  // A body nested 100000 arrays deep must be refused by parse_monitor_json rather than parsed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The 2000 brackets sit inside a string value, so they add no nesting depth and the body still
  // parses.
  const std::string deep_in_string = "{\"cpu\": 5, \"x\": \"" + std::string(2000, '[') + "\"}";
  EXPECT_FALSE(parse_monitor_json("<html>"));
  EXPECT_FALSE(parse_monitor_json(""));
  // A lone 0xFF byte makes the body invalid UTF-8, so parse_monitor_json refuses it.
  EXPECT_FALSE(parse_monitor_json("{\"cpu\": \"\xff\"}"));  // not UTF-8
  EXPECT_FALSE(parse_monitor_json(deep));
  ASSERT_TRUE(parse_monitor_json(deep_in_string));  // brackets inside a text do not nest
  // A huge number inside a text stays text.
  auto doc = parse_monitor_json(R"({"note": "1e400 \" 2e999", "cpu": 2e400})");
  ASSERT_TRUE(doc);
  // The number-like words and the escaped quote inside the note survive as text.
  EXPECT_EQ((*doc)["note"], "1e400 \" 2e999");
  // 2e400 is outside the double range, so the parsed document holds null for cpu instead of
  // failing the whole body.
  EXPECT_TRUE((*doc)["cpu"].is_null());
}

}  // namespace
}  // namespace vesk::kpi

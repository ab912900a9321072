#pragma once
// KPI figures from a monitor's JSON document: the servers format ("servers": [...])
// and the flat format (members named after the figure).
#include <initializer_list>
#include <optional>
#include <string_view>

#include "kpi/result.hpp"

namespace vesk::kpi {

// Gives the KPI result for a JSON object; nothing when the document is not an object
// (the caller then treats the answer as a page).
std::optional<KpiResult> _parse_json_kpis(const Json& document);

// Flat search for one figure: the first member, in the document itself and then in its
// "system", "os", "stats", "metrics" and "resources" objects, whose lower-cased name
// contains one of the words decides the figure, number or not.
std::optional<double> _find(const Json& document, std::initializer_list<std::string_view> words);

// Parses a monitor's answer as JSON for the extractor. Nothing when the body is not JSON
// or nests deeper than we are willing to build. A number too large for a double is
// read as null, so one absurd member does not hide the rest of the document.
std::optional<Json> parse_monitor_json(std::string_view body);

}  // namespace vesk::kpi

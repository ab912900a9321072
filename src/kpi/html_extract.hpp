#pragma once
// KPI figures from a monitor's HTML page: the "sv-kpi-val" value blocks first, then
// the figures that the page's scripts carry.
#include <string_view>

#include "kpi/result.hpp"

namespace vesk::kpi {

// Takes the page text (UTF-8; ill-formed bytes are read as U+FFFD) and gives a success
// without servers_detail, or the failure "no_kpis_found".
KpiResult _parse_kpis(std::string_view html);

}  // namespace vesk::kpi

#pragma once
// The KPI result: what every reading of one resource monitor ends in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::kpi {

using Json = nlohmann::ordered_json;

// Usage figures in percent; only finite numbers ever get here.
struct Figures {
  std::optional<double> cpu;
  std::optional<double> ram;
  std::optional<double> disk;

  bool any() const { return cpu || ram || disk; }
  // The largest present figure; call only when any().
  double max() const;
};

// "danger" from 91, "warning" from 85, else "ok"; the figure is compared as held.
std::string_view level_for(double max);

struct ServerDetail {
  Json name;  // as the document had it: usually text, possibly null or any other value
  Figures figures;
};

struct KpiResult {
  bool ok = false;
  // Success.
  Figures figures;
  std::optional<std::vector<ServerDetail>> servers_detail;  // servers format only
  std::optional<std::uint64_t> docker_activos;
  // Failure.
  std::string error;
  std::optional<Json> debug;  // written as "_debug"

  static KpiResult success(Figures figures);
  static KpiResult failure(std::string error);

  // Members in the published order: absent figures as null, servers_detail only when held.
  Json to_json() const;
};

// Reads a whole text as one decimal number, commas read as points; surrounding white
// space is ignored. Unicode decimal digits count as digits. Never gives NaN or infinity.
std::optional<double> _safe_float(std::string_view text);

}  // namespace vesk::kpi

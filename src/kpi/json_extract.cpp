/*
 * Reads KPI figures out of a monitor's JSON answer. parse_monitor_json refuses deeply nested
 * bodies and retries the parse with overflowing numbers turned to null. _parse_json_kpis then
 * prefers a non-empty "servers" array, keeping each server's cpu, memory and disk percentages and
 * the maximum of each. Failing that, it looks for keys holding cpu, ram or disk words at the top
 * level and in a few nested objects.
 */
#include "kpi/json_extract.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "kpi/text.hpp"

namespace vesk::kpi {

namespace {

// Monitor documents are a few levels deep; this only stops a hostile answer from
// making us build millions of nested containers.
constexpr int kMaxJsonDepth = 512;

// Words are matched as substrings of the lower-cased key, so "cpu_percent" and "memUsed" both
// match.
const std::initializer_list<std::string_view> kCpuWords = {"cpu"};
const std::initializer_list<std::string_view> kRamWords = {"ram", "mem", "memory"};
const std::initializer_list<std::string_view> kDiskWords = {"disk", "storage", "fs_usage"};

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A value that counts as true: present and not false, null, zero, "", [] or {}.
bool counts_as_true(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Servers format: false-like values are absent (so the number 0 is no figure, while
// the text "0" is); true and non-empty containers are absent too.
std::optional<double> servers_value(const Json* v) {
  if (!counts_as_true(v)) return std::nullopt;
  if (v->is_number()) return finite(v->get<double>());
  if (v->is_string()) return _safe_float(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Flat format: any number, zero included; a text through _safe_float; nothing else.
std::optional<double> flat_value(const Json& v) {
  if (v.is_number()) return finite(v.get<double>());
  if (v.is_string()) return _safe_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> percent_in_range(std::optional<double> v) {
  if (v && *v >= 0 && *v <= 100) return v;
  return std::nullopt;
}

// Nearest tenth to the exact binary value, ties to even: print with one decimal
// (exact, correctly rounded) and read it back.
std::optional<double> round_to_tenth(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // 512 bytes hold the largest finite double in fixed notation, which has 309 digits before the
  // point.
  char buffer[512];
  auto printed = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 1);
  if (printed.ec != std::errc()) return std::nullopt;
  double rounded = 0;
  std::from_chars(buffer, printed.ptr, rounded);
  return finite(rounded);
}

Json server_name(const Json& entry) {
  // A name that counts as true wins. Otherwise the ip member is used as it stands, even when it is
  // null or a number, and failing both the result is "?".
  if (const Json* name = member(entry, "name"); counts_as_true(name)) return *name;
  if (const Json* ip = member(entry, "ip")) return *ip;
  return "?";
}

Figures server_figures(const Json& entry) {
  Figures f;
  if (const Json* cpu = member(entry, "cpu"); cpu && cpu->is_object())
    f.cpu = percent_in_range(servers_value(member(*cpu, "used_percent")));
  if (const Json* mem = member(entry, "mem"); mem && mem->is_object()) {
    // For example, used 1000 and total 3000 give 33.3. This figure is not checked against the
    // 0–100 range.
    const auto total = servers_value(member(*mem, "total_mib"));
    const auto used = servers_value(member(*mem, "used_mib"));
    // The text "0" reads as a value, but a zero used or total still gives no figure.
    if (total && used && *used != 0 && *total > 0) f.ram = round_to_tenth(*used / *total * 100);
  }
  if (const Json* disk = member(entry, "disk"); disk && disk->is_object()) {
    const Json* use = member(*disk, "use_percent");
    std::optional<double> value;
    // A disk value of 0 or "" gives no figure. A text has every % removed and is trimmed, so " 73%
    // " reads as 73.
    if (counts_as_true(use)) {
      if (use->is_number()) {
        value = finite(use->get<double>());
      } else if (use->is_string()) {
        std::string text = use->get<std::string>();
        text.erase(std::remove(text.begin(), text.end(), '%'), text.end());
        value = _safe_float(trim_unicode_space(text));
      }
    }
    f.disk = percent_in_range(value);
  }
  return f;
}

// Servers that are not objects, or that give no figure, are left out of servers_detail. Each
// aggregate figure is the largest across servers, so cpu values of 20 and 70 give 70. With no
// figures at all, nothing is returned and the flat search follows.
std::optional<KpiResult> servers_result(const Json& servers) {
  std::vector<ServerDetail> details;
  Figures aggregate;
  auto take_max = [](std::optional<double>& into, const std::optional<double>& v) {
    if (v && (!into || *v > *into)) into = v;
  };
  for (const Json& entry : servers) {
    if (!entry.is_object()) continue;
    Figures f = server_figures(entry);
    if (!f.any()) continue;
    take_max(aggregate.cpu, f.cpu);
    take_max(aggregate.ram, f.ram);
    take_max(aggregate.disk, f.disk);
    details.push_back({server_name(entry), f});
  }
  if (!aggregate.any()) return std::nullopt;
  KpiResult result = KpiResult::success(aggregate);
  result.servers_detail = std::move(details);
  return result;
}

// Rewrites number tokens that overflow a double as null; strings are left alone.
std::string null_out_huge_numbers(std::string_view body) {
  // A number token runs from a minus or a digit over digits, signs, dots and exponent letters.
  // When _safe_float gives no value for it, the token becomes null. Escape pairs inside strings
  // are copied whole, so an escaped quote does not end the string.
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < body.size()) {
        out.push_back(body[i + 1]);
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < body.size() && std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) ++end;
      const std::string_view token = body.substr(i, end - i);
      out.append(_safe_float(token) ? token : std::string_view("null"));
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Counts bracket depth outside strings in one pass without parsing, and stops at the first opening
// bracket past kMaxJsonDepth. An escape skips the next byte, so an escaped quote stays inside the
// string.
bool nests_too_deep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Searches the document first, then whichever of system, os, stats, metrics and resources are
// objects, in that order. The first key holding any word returns its flat_value even when that
// value is empty, so later matching keys are never tried.
std::optional<double> _find(const Json& document, std::initializer_list<std::string_view> words) {
  if (!document.is_object()) return std::nullopt;
  std::vector<const Json*> candidates{&document};
  for (const char* nested : {"system", "os", "stats", "metrics", "resources"})
    if (const Json* v = member(document, nested); v && v->is_object()) candidates.push_back(v);
  for (const Json* candidate : candidates) {
    for (const auto& [name, value] : candidate->items()) {
      const std::string lowered = lower_for_ascii_search(name);
      for (std::string_view word : words)
        if (lowered.find(word) != std::string::npos) return flat_value(value);
    }
  }
  return std::nullopt;
}

std::optional<KpiResult> _parse_json_kpis(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  // A servers array that yields no figure falls through to the flat search.
  if (const Json* servers = member(document, "servers"); servers && servers->is_array() && !servers->empty()) {
    if (auto result = servers_result(*servers)) return result;
  }
  Figures flat{_find(document, kCpuWords), _find(document, kRamWords), _find(document, kDiskWords)};
  // A non-object gives nothing, so the caller reads the body as a page, but an object without
  // figures gives the json_no_metrics failure.
  if (!flat.any()) return KpiResult::failure("json_no_metrics");
  return KpiResult::success(flat);
}

std::optional<Json> parse_monitor_json(std::string_view body) {
  if (nests_too_deep(body)) return std::nullopt;
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::out_of_range&) {
    // A number like 1e400: retry with such numbers as null.
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  try {
    return Json::parse(null_out_huge_numbers(body));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vesk::kpi

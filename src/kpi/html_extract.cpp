/*
 * Pulls up to three percentage figures out of a monitor's HTML page and reads them as cpu, ram and
 * disk in that order. Ill-formed UTF-8 is repaired first. The value blocks found by the patterns
 * module are tried first, and the page's scripts are read only when no block gave a value. A
 * docker count is added when the page carries its digits.
 */
#include "kpi/html_extract.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kpi/patterns.hpp"
#include "kpi/text.hpp"

namespace vesk::kpi {

namespace {

constexpr std::size_t kFigures = 3;

// Copies the text that lies between matches of the tag pattern, so only the text outside tags
// remains.
std::string without_tags(std::string_view block) {
  std::string clean;
  std::size_t kept = 0;
  for (const Match& m : patterns::tag().find_all(block)) {
    clean.append(block.substr(kept, m.whole.begin - kept));
    kept = m.whole.end;
  }
  clean.append(block.substr(kept));
  return clean;
}

// One value block: a number before a "%", or a block that is nothing but a number.
std::optional<double> block_value(std::string_view block) {
  const std::string cleaned = without_tags(block);
  const std::string_view clean = trim_unicode_space(cleaned);
  std::string_view candidate;
  // A percent match wins over a bare number. Values above 100 are dropped, so a block reading 250
  // adds nothing and the scan goes on to the next block.
  if (auto m = patterns::percent().find(clean)) {
    candidate = m->group(clean);
  } else if (auto whole = patterns::whole_number().find(clean)) {
    candidate = whole->group(clean);
  } else {
    return std::nullopt;
  }
  auto value = _safe_float(candidate);
  if (!value || *value > 100) return std::nullopt;
  return value;
}

std::vector<double> value_block_figures(std::string_view page) {
  std::vector<double> values;
  patterns::for_each_value_block(page, [&](std::string_view block) {
    if (auto v = block_value(block)) values.push_back(*v);
    // Returning true ends the walk once kFigures values are held; a block without a value does not
    // end it.
    return values.size() == kFigures;
  });
  return values;
}

// The first script that mentions any figure decides, even when it yields no value.
std::vector<double> script_figures(std::string_view page) {
  std::vector<double> values;
  patterns::for_each_script(page, [&](std::string_view script) {
    const auto cpu = patterns::script_cpu().find(script);
    const auto ram = patterns::script_ram().find(script);
    const auto disk = patterns::script_disk().find(script);
    if (!cpu && !ram && !disk) return false;
    // Missing or out-of-range figures are skipped rather than kept as gaps.
    for (const auto& m : {cpu, ram, disk}) {
      if (!m) continue;
      auto v = _safe_float(m->group(script));
      if (v && *v >= 0 && *v <= 100) values.push_back(*v);
    }
    return true;
  });
  return values;
}

// Reads one code point at a time through decimal_digit_value, so non-ASCII decimal digits count
// too. Any non-digit gives nothing.
std::optional<std::uint64_t> whole_number(std::string_view digits) {
  std::uint64_t value = 0;
  for (std::size_t pos = 0; pos < digits.size();) {
    const auto digit = decimal_digit_value(next_code_point(digits, pos));
    if (!digit) return std::nullopt;
    // Overflow is checked before multiplying: value*10+digit fits only while value <= (max -
    // digit)/10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - *digit) / 10) return std::nullopt;
    value = value * 10 + *digit;
  }
  return value;
}

}  // namespace

KpiResult _parse_kpis(std::string_view html) {
  std::string repaired;
  if (!is_valid_utf8(html)) {
    repaired = repair_utf8(html);
    html = repaired;
  }
  std::vector<double> values = value_block_figures(html);
  // Script figures are used only when no value block gave a number.
  if (values.empty()) values = script_figures(html);
  if (values.empty()) return KpiResult::failure("no_kpis_found");

  // Figures are positional: one value fills only cpu, and two fill cpu and ram.
  Figures figures;
  figures.cpu = values[0];
  if (values.size() > 1) figures.ram = values[1];
  if (values.size() > 2) figures.disk = values[2];
  KpiResult result = KpiResult::success(figures);
  if (auto digits = patterns::activos_digits(html)) result.docker_activos = whole_number(*digits);
  return result;
}

}  // namespace vesk::kpi

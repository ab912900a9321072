#pragma once
// The monitor-page patterns, written exactly as the matcher receives them, compiled once.
//
// Several of them are quadratic on hostile pages when run as a plain "search from every
// position" (a long tag that never closes, a million digits without "activos"). Each
// scan below therefore picks its start positions itself and runs the pattern anchored
// there; every skipped start provably gives the same outcome as the one tried, so the
// matches are exactly those of a plain search, in linear time.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kpi/regex.hpp"

namespace vesk::kpi::patterns {

inline constexpr std::string_view kValueBlock = R"(<[^>]*\bsv-kpi-val\b[^>]*>([\s\S]{0,400}?)</span)";
inline constexpr std::string_view kTag = R"(<[^>]+>)";
inline constexpr std::string_view kPercent = R"(([\d][\d.,]*)\s*%)";
inline constexpr std::string_view kWholeNumber = R"(^([\d][\d.,]*)$)";
inline constexpr std::string_view kScript = R"(<script[^>]*>([\s\S]*?)</script>)";
inline constexpr std::string_view kScriptCpu = R"(["\']?cpu["\']?\s*:\s*([\d.]+))";
inline constexpr std::string_view kScriptRam = R"(["\']?(?:ram|mem|memory)["\']?\s*:\s*([\d.]+))";
inline constexpr std::string_view kScriptDisk = R"(["\']?(?:disk|storage|disco)["\']?\s*:\s*([\d.]+))";
inline constexpr std::string_view kActivos = R"((\d+)\s+activos?)";
inline constexpr std::string_view kEmptyBlock = R"(sv-kpi-val[^>]*>\s*<)";
inline constexpr std::string_view kFilledBlock = R"(sv-kpi-val[^>]*>[^<]{1,20}\d)";
inline constexpr std::string_view kSnippet = R"(sv-kpi-val[^>]*>(.{0,80}))";
inline constexpr std::string_view kDiagnosticValue = R"(sv-kpi-val[^>]*>([^<]*))";

// All scans take valid UTF-8 text.

// Value blocks of a page, in page order, without overlap: the captures of kValueBlock.
// The callback returns true to stop.
void for_each_value_block(std::string_view page, const std::function<bool(std::string_view)>& visit);
// Contents of the page's script elements, in page order: the captures of kScript.
// The callback returns true to stop.
template <typename F>
void for_each_script(std::string_view page, F&& visit);
// First capture of kActivos in the page.
std::optional<std::string_view> activos_digits(std::string_view page);
// Whether kEmptyBlock / kFilledBlock match anywhere (both case-insensitive).
bool has_empty_block(std::string_view page);
bool has_filled_block(std::string_view page);
// Captures of kSnippet (dot matches line breaks) and kDiagnosticValue, case-sensitive.
std::vector<std::string_view> snippets(std::string_view page, std::size_t limit);
std::vector<std::string_view> diagnostic_values(std::string_view page, std::size_t limit);

// The compiled patterns that the extractor uses directly.
const Regex& tag();
const Regex& percent();
const Regex& whole_number();
const Regex& script_cpu();
const Regex& script_ram();
const Regex& script_disk();

// Implementation detail of for_each_script.
std::optional<Match> next_script(std::string_view page, std::size_t from);

template <typename F>
void for_each_script(std::string_view page, F&& visit) {
  std::size_t from = 0;
  while (auto m = next_script(page, from)) {
    if (visit(m->group(page))) return;
    from = m->whole.end;
  }
}

}  // namespace vesk::kpi::patterns

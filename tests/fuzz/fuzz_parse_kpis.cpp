// HTML extractor and page inspections on arbitrary bytes: no crash, only finite figures
// in range, and the linear page scans agree with a plain search on small pages.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kpi/html_extract.hpp"
#include "kpi/inspect.hpp"
#include "kpi/patterns.hpp"
#include "kpi/text.hpp"

using namespace vesk::kpi;

namespace {

// Aborts so the fuzzer records a crash when a property fails, whether or not NDEBUG is set.
void check(bool condition) {
  if (!condition) std::abort();
}

// A present figure must be a finite percentage from 0 to 100 inclusive; an absent one passes.
void check_figure(const std::optional<double>& f) {
  if (f) check(std::isfinite(*f) && *f >= 0 && *f <= 100);
}

// Runs each linear scan in patterns and the matching Regex over the same page, and requires the
// same number of matches with the same text in the same order. Each callback returns false and
// collects the blocks it sees, and that list must equal find_all's full list.
void check_scans_match_plain_search(std::string_view page) {
  using F = Regex::Flags;
  // The regexes are static, so they are compiled once and reused across every fuzz input.
  static const Regex value_block(patterns::kValueBlock, F::kCaseless);
  static const Regex script(patterns::kScript, F::kCaseless);
  static const Regex activos(patterns::kActivos, F::kCaseless);
  static const Regex empty_block(patterns::kEmptyBlock, F::kCaseless);
  static const Regex snippet(patterns::kSnippet, F::kDotAll);

  std::vector<std::string_view> blocks;
  patterns::for_each_value_block(page, [&](std::string_view b) {
    blocks.push_back(b);
    return false;
  });
  const auto plain_blocks = value_block.find_all(page);
  check(blocks.size() == plain_blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) check(blocks[i] == plain_blocks[i].group(page));

  std::vector<std::string_view> scripts;
  patterns::for_each_script(page, [&](std::string_view s) {
    scripts.push_back(s);
    return false;
  });
  const auto plain_scripts = script.find_all(page);
  check(scripts.size() == plain_scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) check(scripts[i] == plain_scripts[i].group(page));

  const auto digits = patterns::activos_digits(page);
  const auto plain_activos = activos.find(page);
  check(digits.has_value() == plain_activos.has_value());
  if (digits) check(*digits == plain_activos->group(page));

  check(patterns::has_empty_block(page) == empty_block.search(page));
  // Both the scan and the plain search are capped at 10 snippets.
  const auto snippets = patterns::snippets(page, 10);
  const auto plain_snippets = snippet.find_all(page, 10);
  check(snippets.size() == plain_snippets.size());
  for (std::size_t i = 0; i < snippets.size(); ++i) check(snippets[i] == plain_snippets[i].group(page));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The whole HTML extraction runs on raw, possibly non-UTF-8 bytes.
  const KpiResult result = _parse_kpis(bytes);
  if (result.ok) {
    check(result.figures.any());
    check_figure(result.figures.cpu);
    check_figure(result.figures.ram);
    check_figure(result.figures.disk);
  } else {
    // A failed extraction has exactly one error code.
    check(result.error == "no_kpis_found");
  }
  (void)result.to_json().dump();  // throws on text that is not UTF-8

  // Decoding with an empty second argument must still yield valid UTF-8 for any input, which the
  // inspections below depend on.
  const std::string page = decode_body(bytes, "");
  check(is_valid_utf8(page));
  (void)debug_record(page, DebugForm::turned_away).dump();
  (void)diagnostic_answer(200, page).dump();
  (void)_base_url(page);
  // The plain search is quadratic on some pages; keep it to sizes where that is cheap.
  if (page.size() <= 4096) check_scans_match_plain_search(page);
  // Reaching this return means every check held for this input.
  return 0;
}

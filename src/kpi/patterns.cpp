#include "kpi/patterns.hpp"

#include <algorithm>

namespace vesk::kpi::patterns {

namespace {

using F = Regex::Flags;

// "sv-kpi-val" as the case-insensitive patterns see it (Unicode case folding included).
const Regex& marker_caseless() {
  static const Regex r("sv-kpi-val", F::kCaseless);
  return r;
}
const Regex& value_block_at() {
  static const Regex r(kValueBlock, F::kCaseless | F::kAnchored);
  return r;
}
// The part of kValueBlock after the tag's ">": tells cheaply whether a tag can start a match.
const Regex& block_end_at() {
  static const Regex r(R"([\s\S]{0,400}?</span)", F::kCaseless | F::kAnchored);
  return r;
}
const Regex& script_open() {
  static const Regex r("<script", F::kCaseless);
  return r;
}
const Regex& script_at() {
  static const Regex r(kScript, F::kCaseless | F::kAnchored);
  return r;
}
const Regex& digit_run() {
  static const Regex r(R"(\d+)");
  return r;
}
const Regex& activos_at() {
  static const Regex r(kActivos, F::kCaseless | F::kAnchored);
  return r;
}
const Regex& empty_block_at() {
  static const Regex r(kEmptyBlock, F::kCaseless | F::kAnchored);
  return r;
}
const Regex& filled_block_at() {
  static const Regex r(kFilledBlock, F::kCaseless | F::kAnchored);
  return r;
}
const Regex& snippet_at() {
  static const Regex r(kSnippet, F::kDotAll | F::kAnchored);
  return r;
}
const Regex& diagnostic_value_at() {
  static const Regex r(kDiagnosticValue, F::kAnchored);
  return r;
}

// Occurrences of the marker that share one tag end (the first ">" after them) get the
// same answer from a pattern that starts "sv-kpi-val[^>]*>", so one try per tag suffices.
bool any_marker_tag_matches(std::string_view page, const Regex& at) {
  std::size_t from = 0;
  while (auto w = marker_caseless().find(page, from)) {
    if (at.search(page, w->whole.begin)) return true;
    const std::size_t close = page.find('>', w->whole.end);
    if (close == std::string_view::npos) return false;
    from = close + 1;
  }
  return false;
}

// Case-sensitive "sv-kpi-val[^>]*>(...)" captures: a start that finds no ">" after it
// means no later start can either.
std::vector<std::string_view> marker_captures(std::string_view page, const Regex& at, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (out.size() < limit) {
    const std::size_t w = page.find("sv-kpi-val", from);
    if (w == std::string_view::npos) break;
    auto m = at.find(page, w);
    if (!m) break;
    out.push_back(m->group(page));
    from = m->whole.end;
  }
  return out;
}

}  // namespace

const Regex& tag() {
  static const Regex r(kTag);
  return r;
}
const Regex& percent() {
  static const Regex r(kPercent);
  return r;
}
const Regex& whole_number() {
  static const Regex r(kWholeNumber);
  return r;
}
const Regex& script_cpu() {
  static const Regex r(kScriptCpu, F::kCaseless);
  return r;
}
const Regex& script_ram() {
  static const Regex r(kScriptRam, F::kCaseless);
  return r;
}
const Regex& script_disk() {
  static const Regex r(kScriptDisk, F::kCaseless);
  return r;
}

void for_each_value_block(std::string_view page, const std::function<bool(std::string_view)>& visit) {
  // A match starts at a "<" whose tag (up to the first ">") holds the marker. For one
  // marker occurrence w only the first "<" after the last ">" before w can start it;
  // every later "<" of the same tag shares its tag end and block, so it fails alike.
  std::size_t from = 0;   // matches start at or after this
  std::size_t marker_from = 0;
  while (true) {
    const auto w = marker_caseless().find(page, std::max(from, marker_from));
    if (!w) break;
    const std::size_t at = w->whole.begin;
    const std::string_view before = page.substr(from, at - from);
    const std::size_t last_close = before.rfind('>');
    const std::size_t tag_from = last_close == std::string_view::npos ? from : from + last_close + 1;
    const std::size_t open = page.substr(0, at).find('<', tag_from);
    if (open == std::string_view::npos) {
      // This occurrence sits in no tag; nothing before it can start a match either.
      from = at;
      marker_from = at + 1;
      continue;
    }
    const std::size_t close = page.find('>', w->whole.end);
    if (close == std::string_view::npos) break;  // no tag can end, here or later
    if (block_end_at().search(page, close + 1)) {
      if (auto m = value_block_at().find(page, open)) {
        if (visit(m->group(page))) return;
        from = marker_from = m->whole.end;
        continue;
      }
    }
    from = marker_from = close + 1;
  }
}

std::optional<Match> next_script(std::string_view page, std::size_t from) {
  auto open = script_open().find(page, from);
  if (!open) return std::nullopt;
  // When the first opening tag finds no ">" or no "</script>" after it, no later one can.
  return script_at().find(page, open->whole.begin);
}

std::optional<std::string_view> activos_digits(std::string_view page) {
  // Every start inside one run of digits reads the whole run, so one try per run.
  std::size_t from = 0;
  while (auto run = digit_run().find(page, from)) {
    if (auto m = activos_at().find(page, run->whole.begin)) return m->group(page);
    from = run->whole.end;
  }
  return std::nullopt;
}

bool has_empty_block(std::string_view page) { return any_marker_tag_matches(page, empty_block_at()); }
bool has_filled_block(std::string_view page) { return any_marker_tag_matches(page, filled_block_at()); }

std::vector<std::string_view> snippets(std::string_view page, std::size_t limit) {
  return marker_captures(page, snippet_at(), limit);
}

std::vector<std::string_view> diagnostic_values(std::string_view page, std::size_t limit) {
  return marker_captures(page, diagnostic_value_at(), limit);
}

}  // namespace vesk::kpi::patterns

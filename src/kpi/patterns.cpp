#include "kpi/patterns.hpp"

#include <algorithm>
#include <cstring>

#include "kpi/text.hpp"

namespace vesk::kpi::patterns {

namespace {

using F = Regex::Flags;

// "sv-kpi-val" as the case-insensitive patterns see it (Unicode case folding included).
const Regex& marker_at() {
  static const Regex r("sv-kpi-val", F::kCaseless | F::kAnchored);
  return r;
}

// Start of the first case-insensitive "sv-kpi-val" at or after from. A plain caseless
// search tests every character; the first "-" narrows it down to a few candidates: only
// s, S and the long s (two bytes) fold to "s", and only v and V to "v".
std::optional<std::size_t> find_marker(std::string_view page, std::size_t from) {
  std::size_t dash = from;
  while (true) {
    const void* hit = dash < page.size() ? std::memchr(page.data() + dash, '-', page.size() - dash) : nullptr;
    if (!hit) return std::nullopt;
    dash = static_cast<const char*>(hit) - page.data();
    if (dash >= from + 2 && (page[dash - 1] == 'v' || page[dash - 1] == 'V')) {
      std::size_t start = std::string_view::npos;
      if (page[dash - 2] == 's' || page[dash - 2] == 'S') {
        start = dash - 2;
      } else if (dash >= from + 3 && page.substr(dash - 3, 2) == "\xC5\xBF") {
        start = dash - 3;
      }
      if (start != std::string_view::npos && marker_at().search(page, start)) return start;
    }
    ++dash;
  }
}

// Start of the first character at or after from that \d matches.
std::optional<std::size_t> find_digit(std::string_view page, std::size_t from) {
  for (std::size_t pos = from; pos < page.size();) {
    const auto byte = static_cast<unsigned char>(page[pos]);
    if (byte < 0x80) {
      if (byte >= '0' && byte <= '9') return pos;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (is_decimal_digit(next_code_point(page, pos))) return start;
  }
  return std::nullopt;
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
const Regex& digit_run_at() {
  static const Regex r(R"(\d+)", F::kAnchored);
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
  while (auto w = find_marker(page, from)) {
    if (at.search(page, *w)) return true;
    const std::size_t close = page.find('>', *w + 10);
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
  std::size_t from = 0;  // matches start at or after this
  std::size_t marker_from = 0;
  while (true) {
    const auto w = find_marker(page, std::max(from, marker_from));
    if (!w) break;
    const std::size_t at = *w;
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
    const std::size_t close = page.find('>', at + 10);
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
  while (auto digit = find_digit(page, from)) {
    if (auto m = activos_at().find(page, *digit)) return m->group(page);
    from = digit_run_at().find(page, *digit)->whole.end;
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

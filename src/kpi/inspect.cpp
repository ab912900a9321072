/*
 * Examines a page beyond its figures. It reports whether the KPI blocks are empty and whether the
 * page carries template syntax that only a browser fills in, and it builds the debug and
 * diagnostic JSON records of what was seen. It also cuts a URL down to scheme and authority, which
 * the collector uses for its fallback endpoints. The pattern-based functions first pass the page
 * through valid_text, so the matchers see only well-formed UTF-8.
 */
#include "kpi/inspect.hpp"

#include <algorithm>
#include <cctype>

#include "kpi/html_extract.hpp"
#include "kpi/patterns.hpp"
#include "kpi/text.hpp"

namespace vesk::kpi {

namespace {

constexpr std::size_t kDebugHeadChars = 500;
constexpr std::size_t kDebugSnippets = 10;
constexpr std::size_t kDiagnosticHeadChars = 600;
constexpr std::size_t kDiagnosticValues = 20;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Pages reach us decoded; this only keeps a direct caller's stray bytes away from the matcher.
std::string_view valid_text(std::string_view page, std::string& storage) {
  // Repairs into the caller's storage only when needed. The returned view may point into that
  // storage, so the storage must outlive the view.
  if (is_valid_utf8(page)) return page;
  storage = repair_utf8(page);
  return storage;
}

Json text_list(const std::vector<std::string_view>& items) {
  Json list = Json::array();
  for (auto item : items) list.push_back(std::string(item));
  return list;
}

}  // namespace

std::string _base_url(std::string_view raw) {
  std::string url;
  // Leading bytes up to 0x20 are skipped, then tabs, CR and LF anywhere in the text are dropped
  // before splitting.
  std::size_t start = 0;
  while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
  for (char c : raw.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);

  std::string scheme;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + colon, is_scheme_char)) {
    for (char c : rest.substr(0, colon))
      scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    rest.remove_prefix(colon + 1);
  }
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  return scheme + "://" + std::string(authority);
}

bool kpi_blocks_empty(std::string_view page) {
  std::string storage;
  page = valid_text(page, storage);
  // A page that has both an empty block and a filled one counts as not empty.
  return patterns::has_empty_block(page) && !patterns::has_filled_block(page);
}

bool spa_markers(std::string_view page) {
  // These are plain substring checks, so the markers count anywhere in the page, script text
  // included.
  return page.find("${") != std::string_view::npos || page.find("v-bind") != std::string_view::npos ||
         page.find("ng-bind") != std::string_view::npos;
}

Json debug_record(std::string_view page, DebugForm form) {
  std::string storage;
  page = valid_text(page, storage);
  const auto html_len = char_count(page);
  const std::string html_head(first_chars(page, kDebugHeadChars));
  const bool spa = spa_markers(page);
  const bool empty = kpi_blocks_empty(page);
  Json raw = text_list(patterns::snippets(page, kDebugSnippets));
  // The search ignores case only for ASCII letters.
  const bool recursos = lower_for_ascii_search(page).find("recursos del sistema") != std::string::npos;

  Json record = Json::object();
  record["html_len"] = html_len;
  // Both forms set the same members with the same values and differ only in the order they are
  // set.
  if (form == DebugForm::turned_away) {
    record["html_head"] = html_head;
    record["spa_detected"] = spa;
    record["kpi_blocks_empty"] = empty;
    record["sv_kpi_val_raw"] = std::move(raw);
    record["has_recursos_section"] = recursos;
  } else {
    record["has_recursos_section"] = recursos;
    record["spa_detected"] = spa;
    record["kpi_blocks_empty"] = empty;
    record["sv_kpi_val_raw"] = std::move(raw);
    record["html_head"] = html_head;
  }
  return record;
}

Json diagnostic_answer(unsigned http_status, std::string_view page) {
  std::string storage;
  page = valid_text(page, storage);
  Json answer = Json::object();
  answer["http_status"] = http_status;
  answer["html_length"] = char_count(page);
  answer["html_head"] = std::string(first_chars(page, kDiagnosticHeadChars));
  // Upper-casing here and lower-casing in debug_record both give the same ASCII-only,
  // case-insensitive search for the phrase.
  answer["has_recursos_section"] = upper_for_ascii_search(page).find("RECURSOS DEL SISTEMA") != std::string::npos;
  answer["sv_kpi_val_raw"] = text_list(patterns::diagnostic_values(page, kDiagnosticValues));
  // Runs the full HTML extractor, so the answer shows what a collection would parse from the same
  // text.
  answer["parsed"] = _parse_kpis(page).to_json();
  return answer;
}

}  // namespace vesk::kpi

#pragma once
// What the collector and the diagnostic route look at in a page besides its figures.
#include <string>
#include <string_view>

#include "kpi/result.hpp"

namespace vesk::kpi {

// Scheme and authority of a URL joined by "://" (path, query and fragment dropped),
// split the way browsers' and Python's URL splitters do: the scheme lower-cased, the
// authority as written.
std::string _base_url(std::string_view url);

// The page has an element marked sv-kpi-val that is empty or holds its value in an
// inner element, and none whose own text carries a digit early on.
bool kpi_blocks_empty(std::string_view page);
// Template syntax that only a browser fills in.
bool spa_markers(std::string_view page);

// The debug record of one page, in one of its two member orders.
enum class DebugForm {
  turned_away,  // the requested page looked like a single-page application
  failed_html,  // the HTML extractor found nothing
};
Json debug_record(std::string_view page, DebugForm form);

// The diagnostic answer for a fetched page.
Json diagnostic_answer(unsigned http_status, std::string_view page);

}  // namespace vesk::kpi

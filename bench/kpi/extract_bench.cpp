// Times _parse_kpis over page files and prints one JSON line per page:
//   kpi_extract_bench [--seconds S] page.html...
// The comparison script runs it beside the same patterns under CPython.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kpi/html_extract.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::vector<std::string> pages;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else {
      pages.push_back(arg);
    }
  }
  using clock = std::chrono::steady_clock;
  for (const auto& path : pages) {
    const std::string page = read_file(path);
    nlohmann::ordered_json result = vesk::kpi::_parse_kpis(page).to_json();  // also warms the JIT
    // Best of many runs: the machine is shared, the fastest run is the least disturbed.
    double best = 1e30;
    long runs = 0;
    const auto stop = clock::now() + std::chrono::duration<double>(seconds);
    while (clock::now() < stop || runs < 3) {
      const auto start = clock::now();
      auto r = vesk::kpi::_parse_kpis(page);
      const double took = std::chrono::duration<double>(clock::now() - start).count();
      if (!r.ok && result["ok"] == true) return 1;
      best = std::min(best, took);
      ++runs;
    }
    nlohmann::ordered_json line = {{"page", path},
                                   {"bytes", page.size()},
                                   {"runs", runs},
                                   {"best_seconds", best},
                                   {"mb_per_s", page.size() / best / 1e6},
                                   {"result", result}};
    std::cout << line.dump() << std::endl;
  }
  return 0;
}

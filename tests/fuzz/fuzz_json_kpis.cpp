// JSON extractor and number reading on arbitrary bytes: no crash and only finite figures.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kpi/json_extract.hpp"

using namespace vesk::kpi;

namespace {

// Aborts instead of asserting, so the fuzzer records a crash even in builds where NDEBUG turns
// assert off.
void check(bool condition) {
  if (!condition) std::abort();
}

// Figures that are absent are skipped; every present one must be finite.
void check_finite(const Figures& f) {
  for (const auto& v : {f.cpu, f.ram, f.disk})
    if (v) check(std::isfinite(*v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Reading a number from the raw bytes must never give NaN or an infinity.
  if (auto number = _safe_float(bytes)) check(std::isfinite(*number));

  const auto document = parse_monitor_json(bytes);
  if (!document) return 0;
  const auto result = _parse_json_kpis(*document);
  // A result exists exactly when the parsed document is a JSON object, and for nothing else.
  check(result.has_value() == document->is_object());
  if (!result) return 0;
  if (result->ok) {
    check(result->figures.any());
    check_finite(result->figures);
    if (result->servers_detail)
      for (const auto& server : *result->servers_detail) check_finite(server.figures);
  } else {
    // An object that carries no metrics has exactly one error code.
    check(result->error == "json_no_metrics");
  }
  (void)result->to_json().dump();
  return 0;
}

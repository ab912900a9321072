/*
 * Builds and serializes the outcome of one KPI reading, and parses loose numeric text. to_json
 * writes ok first. A failure adds error and, when present, _debug; a success adds cpu, ram, disk,
 * max and level, then servers_detail with the same figure members for each server, then
 * docker_activos. _safe_float checks a decimal text character by character, converts it with
 * std::from_chars and sorts out-of-range results into overflow or zero.
 */
#include "kpi/result.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "kpi/text.hpp"

namespace vesk::kpi {

double Figures::max() const {
  // Starts at minus infinity, so with no figure present the result is -HUGE_VAL, which is why
  // any() must hold.
  double m = -HUGE_VAL;
  for (const auto& f : {cpu, ram, disk})
    if (f) m = std::max(m, *f);
  return m;
}

std::string_view level_for(double max) {
  // Example: 90.5 gives warning, 91 gives danger, 84.99 gives ok.
  if (max >= 91) return "danger";
  if (max >= 85) return "warning";
  return "ok";
}

KpiResult KpiResult::success(Figures figures) {
  KpiResult r;
  r.ok = true;
  r.figures = figures;
  return r;
}

KpiResult KpiResult::failure(std::string error) {
  KpiResult r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

namespace {

Json figure_json(const std::optional<double>& f) { return f ? Json(*f) : Json(nullptr); }

void put_figures(Json& out, const Figures& figures) {
  out["cpu"] = figure_json(figures.cpu);
  out["ram"] = figure_json(figures.ram);
  out["disk"] = figure_json(figures.disk);
  const double m = figures.max();
  out["max"] = m;
  out["level"] = level_for(m);
}

}  // namespace

Json KpiResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (!ok) {
    out["error"] = error;
    if (debug) out["_debug"] = *debug;
    return out;
  }
  put_figures(out, figures);
  if (servers_detail) {
    Json details = Json::array();
    for (const auto& server : *servers_detail) {
      Json detail = Json::object();
      detail["name"] = server.name;
      put_figures(detail, server.figures);
      details.push_back(std::move(detail));
    }
    out["servers_detail"] = std::move(details);
  }
  out["docker_activos"] = docker_activos ? Json(*docker_activos) : Json(nullptr);
  return out;
}

std::optional<double> _safe_float(std::string_view text) {
  // Rebuild the number in ASCII (Unicode digits become their values) and check the
  // grammar on the way: [sign] (digits [. [digits]] | . digits) [e [sign] digits].
  const std::string_view trimmed = trim_unicode_space(text);
  std::string ascii;
  ascii.reserve(trimmed.size());
  std::size_t pos = 0;
  char32_t cp = 0;
  // Decodes the next code point into cp without moving pos; advance then moves pos past it.
  auto peek = [&]() -> std::optional<char32_t> {
    if (pos >= trimmed.size()) return std::nullopt;
    std::size_t probe = pos;
    cp = next_code_point(trimmed, probe);
    return cp;
  };
  auto advance = [&] { next_code_point(trimmed, pos); };
  auto read_digits = [&](std::string& into) {
    std::size_t count = 0;
    while (auto c = peek()) {
      const auto value = decimal_digit_value(*c);
      if (!value) break;
      into.push_back(static_cast<char>('0' + *value));
      advance();
      ++count;
    }
    return count;
  };

  bool negative = false;
  if (auto c = peek(); c && (*c == '+' || *c == '-')) {
    negative = *c == '-';
    advance();
  }
  std::string int_digits, frac_digits, exp_digits;
  const std::size_t n_int = read_digits(int_digits);
  std::size_t n_frac = 0;
  // Example: " 12,5 " reads the integer digits 12 and the fraction digits 5, and becomes "12.5".
  if (auto c = peek(); c && (*c == '.' || *c == ',')) {
    advance();
    n_frac = read_digits(frac_digits);
  }
  // Rejects texts with no digit on either side of the point, such as "-", "." or an empty string.
  if (n_int + n_frac == 0) return std::nullopt;
  bool exp_negative = false;
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    advance();
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      exp_negative = *s == '-';
      advance();
    }
    if (read_digits(exp_digits) == 0) return std::nullopt;
  }
  if (pos != trimmed.size()) return std::nullopt;  // a second point, a "%", a blank inside, ...

  ascii = int_digits;
  if (!frac_digits.empty()) ascii += "." + frac_digits;
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  // Only a text like ".5" starts with the point here; it becomes "0.5".
  if (ascii.front() == '.') ascii.insert(ascii.begin(), '0');
  if (!exp_digits.empty()) ascii += (exp_negative ? "e-" : "e") + exp_digits;

  double value = 0;
  // The sign is kept out of the ASCII text and applied at the end, so from_chars only ever sees an
  // unsigned number.
  const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (no finite figure) from underflow (zero): compare the decimal
    // magnitude of the first significant digit with the exponent.
    long long exponent = 0;
    // Capping at LLONG_MAX / 100 keeps exponent * 10 + 9 from overflowing on an endless exponent.
    for (char d : exp_digits) exponent = std::min<long long>(exponent * 10 + (d - '0'), LLONG_MAX / 100);
    if (exp_negative) exponent = -exponent;
    const std::string mantissa = int_digits + frac_digits;
    const auto first = mantissa.find_first_not_of('0');
    if (first == std::string::npos) {
      value = 0;
    } else {
      // Places the first significant digit relative to the point. "1e400" gives 1 - 0 + 400 = 401
      // and is rejected as overflow; "0.001e-400" gives 1 - 3 - 400 = -402 and reads as zero.
      const long long magnitude = static_cast<long long>(int_digits.size()) - static_cast<long long>(first) + exponent;
      if (magnitude > 0) return std::nullopt;
      value = 0;
    }
  } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  // The minus applies after conversion, so "-0" gives negative zero.
  return negative ? -value : value;
}

}  // namespace vesk::kpi

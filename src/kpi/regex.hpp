#pragma once
// A compiled PCRE2 pattern over UTF-8 text (UTF + UCP, JIT when available).
// Patterns compile once; matching is thread-safe (match data and JIT stack are per thread).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kpi {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

struct Match {
  Span whole;
  std::optional<Span> group1;  // the first capture, when the pattern has one and it took part

  std::string_view text(std::string_view subject) const { return subject.substr(whole.begin, whole.size()); }
  std::string_view group(std::string_view subject) const {
    return group1 ? subject.substr(group1->begin, group1->size()) : std::string_view{};
  }
};

class Regex {
 public:
  enum Flags : std::uint32_t { kNone = 0, kCaseless = 1, kDotAll = 2, kAnchored = 4 };

  // Throws std::logic_error when the pattern does not compile (a programming error).
  explicit Regex(std::string_view pattern, std::uint32_t flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match that starts at or after offset. The subject must be valid UTF-8 and the
  // offset a character boundary: the caller validates once, so every call can skip the check.
  // Exceeding the match limit counts as no match.
  std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
  bool search(std::string_view subject, std::size_t offset = 0) const { return find(subject, offset).has_value(); }
  // Every match, left to right, without overlap; an empty match moves on by one character.
  std::vector<Match> find_all(std::string_view subject, std::size_t limit = SIZE_MAX) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

}  // namespace vesk::kpi

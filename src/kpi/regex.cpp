/*
 * Compiles patterns with PCRE2 in UTF and UCP mode, JIT-compiled where possible, and matches them
 * through one match-data block, match context and JIT stack per thread, each created on that
 * thread's first match. find runs one match from an offset, skips the UTF check, and copies out
 * the whole span and the first capture. find_all calls find again and again, moving past each
 * match. The constructor rejects any pattern with more groups than the per-thread ovector holds.
 */
#include "kpi/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace vesk::kpi {

namespace {

// Far above what any of our patterns needs on a linear scan; a guard against
// pathological input, not a tuning knob.
constexpr std::uint32_t kMatchLimit = 20'000'000;
// The whole match plus at most three capture groups; the constructor throws for any pattern with
// more.
constexpr std::uint32_t kOvectorPairs = 4;

struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(kOvectorPairs, nullptr);
    context = pcre2_match_context_create(nullptr);
    // Starts at 32 KiB and may grow to 1 MiB during a JIT match.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (!data || !context || !jit_stack) throw std::bad_alloc();
    pcre2_set_match_limit(context, kMatchLimit);
    // Matches under this context use the larger stack only because it is assigned here.
    pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& thread_state() {
  // Each thread gets its own state, destroyed when the thread exits, so concurrent finds on a
  // shared Regex never share match data.
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern), code_(std::make_unique<Code>()) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kAnchored) options |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  // Compiles from pattern_, the owned copy, so the caller's view need not outlive the constructor.
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &error,
                              &error_offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern " + pattern_ + " does not compile: " + reinterpret_cast<char*>(message));
  }
  // Without JIT (some platforms) the interpreter gives the same answers, only slower.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > kOvectorPairs) throw std::logic_error("pattern " + pattern_ + " has too many groups");
}

Regex::~Regex() = default;

std::optional<Match> Regex::find(std::string_view subject, std::size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  ThreadMatchState& state = thread_state();
  // PCRE2_NO_UTF_CHECK relies on the caller's promise of valid UTF-8 and an offset on a character
  // boundary.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       PCRE2_NO_UTF_CHECK, state.data, state.context);
  if (rc < 0) return std::nullopt;  // no match, or a resource limit: both read as "not found"
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
  Match match;
  match.whole = {ovector[0], ovector[1]};
  // rc counts the ovector pairs that were set, so an rc of 1 means no group took part; the
  // PCRE2_UNSET test covers a group 1 that was skipped while a later group matched.
  if (rc > 1 && ovector[2] != PCRE2_UNSET) match.group1 = Span{ovector[2], ovector[3]};
  return match;
}

std::vector<Match> Regex::find_all(std::string_view subject, std::size_t limit) const {
  std::vector<Match> matches;
  std::size_t offset = 0;
  while (matches.size() < limit && offset <= subject.size()) {
    auto match = find(subject, offset);
    if (!match) break;
    matches.push_back(*match);
    if (match->whole.end > match->whole.begin) {
      offset = match->whole.end;
    } else {
      // Empty match: step over one whole character so we never split a UTF-8 sequence.
      offset = match->whole.end + 1;
      while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
  return matches;
}

}  // namespace vesk::kpi

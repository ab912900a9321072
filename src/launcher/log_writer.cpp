/*
 * Turns raw writes into tagged log entries. LogWriter::write trims trailing white space, drops
 * blank writes, picks a tag from keywords and forwards the text. LogWriterBuf routes every stream
 * write to it unbuffered. WriterSink does the same for logger records, adding a newline that the
 * trim then removes.
 */
#include "launcher/log_writer.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace vesk::launcher {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// White space as text tools understand it, the Unicode separators included (a no-break
// space on its own is still a blank write).
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  static constexpr std::array<char32_t, 8> kOthers{0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(kOthers.begin(), kOthers.end(), c) != kOthers.end();
}

// The code point that ends at `end` (exclusive) and where it starts.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(s[start])) && end - start < 4) --start;
  const auto lead = static_cast<unsigned char>(s[start]);
  const std::size_t len = end - start;
  char32_t c = lead;
  // A lead byte that does not announce len bytes yields U+FFFD starting one byte back, so the
  // caller retreats by a single byte.
  if (len == 2 && (lead & 0xE0) == 0xC0)
    c = lead & 0x1F;
  else if (len == 3 && (lead & 0xF0) == 0xE0)
    c = lead & 0x0F;
  else if (len == 4 && (lead & 0xF8) == 0xF0)
    c = lead & 0x07;
  else if (len != 1)
    return {0xFFFD, end - 1};  // broken sequence: not white space
  // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, start};
}

class WriterSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit WriterSink(std::shared_ptr<const LogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    writer_->write(line);
  }
  void flush_() override {}

 private:
  std::shared_ptr<const LogWriter> writer_;
};

}  // namespace

std::size_t utf8_length(std::string_view s) {
  // Counts the bytes that are not continuation bytes, so each ASCII or lead byte is one character;
  // "é" (C3 A9) counts as 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string_view strip_trailing_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto [c, start] = last_code_point(s, end);
    if (!is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string choose_tag(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are lowered, so a byte-wise search for the ASCII keywords works on any
  // UTF-8 text.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order sets priority: a text containing both "error" and "started" is tagged error.
  if (has("error")) return "error";
  if (has("warn")) return "warn";
  if (has("started") || has("running") || has("200 ok") || has("startup complete")) return "ok";
  return "server";
}

std::size_t LogWriter::write(std::string_view s) const {
  const std::string_view kept = strip_trailing_space(s);
  // The tag is chosen from the whole write, trailing blanks included, while only the trimmed text
  // is logged.
  if (!kept.empty() && log_) log_(std::string(kept), choose_tag(s));
  return utf8_length(s);
}

std::streamsize LogWriterBuf::xsputn(const char* s, std::streamsize n) {
  writer_->write(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

LogWriterBuf::int_type LogWriterBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  writer_->write(std::string_view(&ch, 1));
  return c;
}

spdlog::sink_ptr make_log_writer_sink(std::shared_ptr<const LogWriter> writer) {
  auto sink = std::make_shared<WriterSink>(std::move(writer));
  sink->set_level(spdlog::level::warn);
  return sink;
}

}  // namespace vesk::launcher

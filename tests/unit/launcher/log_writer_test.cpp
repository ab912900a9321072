/*
 * Tests how server output becomes tagged log entries. choose_tag picks a tag from a piece of text.
 * LogWriter turns each non-blank write into one entry, with trailing whitespace removed, and
 * returns the write's length in characters. LogWriterBuf feeds an std::ostream into a shared
 * LogWriter, and make_log_writer_sink forwards spdlog messages of warning level and above.
 * Recorder collects the entries for exact comparison.
 */
#include "launcher/log_writer.hpp"

#include <ostream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace vesk::launcher {
namespace {

// Defaulted equality and a stream operator let gtest compare and print whole entry lists.
struct Entry {
  std::string text, tag;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << "{" << e.text << " | " << e.tag << "}"; }

class Recorder {
 public:
  std::vector<Entry> entries;
  LogFn fn() {
    return [this](const std::string& text, const std::string& tag) { entries.push_back({text, tag}); };
  }
};

// The rules are checked without regard to case. Text containing "error" is tagged "error" even
// when it also says "warn". "warn" gives "warn", and phrases such as "startup complete", "started
// server process", "running on" or "200 ok" give "ok". Everything else is "server".
TEST(ChooseTag, RulesInOrderIgnoringCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ERROR: boom", "error"},
      {"Error al cargar", "error"},
      {"an error", "error"},
      {"WARNING: disk", "warn"},
      {"deprecation Warn", "warn"},
      {"warning: retrying after error", "error"},  // "error" wins over "warn"
      {"Application startup complete.", "ok"},
      {"Started server process [42]", "ok"},
      {"Uvicorn RUNNING on http://0.0.0.0:2625", "ok"},
      {"127.0.0.1:51000 - \"GET / HTTP/1.1\" 200 OK", "ok"},
      {"127.0.0.1:51000 - \"GET /x HTTP/1.1\" 200 ok", "ok"},
      {"127.0.0.1:51000 - \"GET /x HTTP/1.1\" 500 Internal Server Error", "error"},
      {"127.0.0.1:51000 - \"GET /nada HTTP/1.1\" 404 Not Found", "server"},
      {"127.0.0.1:51000 - \"GET / HTTP/1.1\" 2000 OK", "server"},  // "200 ok" needs the space right after
      {"Shutting down", "server"},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(choose_tag(text), tag) << text;
}

TEST(LogWriter, BlankWritesAddNothingButAnswerTheirLength) {
  Recorder rec;
  LogWriter writer(rec.fn());
  const std::vector<std::pair<std::string, std::size_t>> blanks{
      {"", 0}, {" ", 1}, {"\n", 1}, {"  \r\n\t ", 6}, {"\u00a0\u3000\n", 3}};
  for (const auto& [blank, length] : blanks) EXPECT_EQ(writer.write(blank), length) << "[" << blank << "]";
  EXPECT_TRUE(rec.entries.empty());
}

TEST(LogWriter, OneWriteIsOneEntryStrippedAtTheEndOnly) {
  Recorder rec;
  LogWriter writer(rec.fn());
  // 21 = 4 spaces + 13 letters + 3 spaces + newline; the leading spaces stay in the entry and only
  // the end is stripped.
  EXPECT_EQ(writer.write("    indented line   \n"), 21u);
  // 36 = 11 + 9 + 16 over three lines, kept as one entry; "ValueError" contains "error", so the
  // tag is "error".
  EXPECT_EQ(writer.write("Traceback:\n  File x\nValueError: bad\n"), 36u);
  EXPECT_EQ(writer.write("línea ñandú ✅\n"), 14u);  // characters, not bytes
  const std::vector<Entry> expected{
      {"    indented line", "server"}, {"Traceback:\n  File x\nValueError: bad", "error"}, {"línea ñandú ✅", "server"}};
  EXPECT_EQ(rec.entries, expected);
}

TEST(LogWriter, TagIsChosenFromTheWholeWrite) {
  Recorder rec;
  LogWriter writer(rec.fn());
  // The error is only on the second line, yet the single entry is tagged "error" because the tag
  // is chosen from the whole write.
  writer.write("first line fine\nsecond line has an ERROR\n");
  ASSERT_EQ(rec.entries.size(), 1u);
  EXPECT_EQ(rec.entries[0].tag, "error");
}

TEST(LogWriterBuf, EachWriteThatReachesTheStreamIsOneEntry) {
  Recorder rec;
  LogWriterBuf buf(std::make_shared<LogWriter>(rec.fn()));
  std::ostream out(&buf);
  // Each << reaches the buffer as its own write: "partial " and "42" become two entries, while the
  // lone '\n' and endl's newline are blank and add nothing.
  out << "INFO:     Started server process" << '\n';
  out << "partial " << 42 << std::endl;
  // One write holding two lines stays one entry.
  out.write("block one\nblock two\n", 20);
  const std::vector<Entry> expected{{"INFO:     Started server process", "ok"},
                                    {"partial", "server"},
                                    {"42", "server"},
                                    {"block one\nblock two", "server"}};
  EXPECT_EQ(rec.entries, expected);
}

TEST(LogWriterSink, WarningsAndAboveAsTheBareMessage) {
  Recorder rec;
  // info and debug are dropped even at trace level; the three higher messages arrive as bare text,
  // and all are tagged "server", error level included.
  spdlog::logger logger("test", make_log_writer_sink(std::make_shared<LogWriter>(rec.fn())));
  logger.set_level(spdlog::level::trace);
  logger.info("[CALLBACK] not shown");
  logger.debug("not shown either");
  logger.warn("[PASO 2] token rechazado");
  logger.error("[AUTH] fallo de red");
  logger.critical("multi\nline");
  const std::vector<Entry> expected{
      {"[PASO 2] token rechazado", "server"}, {"[AUTH] fallo de red", "server"}, {"multi\nline", "server"}};
  EXPECT_EQ(rec.entries, expected);
}

// Removes ASCII and Unicode spaces (em space, no-break space) from the end only; a cut-off UTF-8
// byte at the end is kept, and text that is all blank becomes empty.
TEST(StripTrailingSpace, KeepsBrokenUtf8AndLeadingSpace) {
  EXPECT_EQ(strip_trailing_space("  a \t\r\n"), "  a");
  EXPECT_EQ(strip_trailing_space("x\u2003\u00a0"), "x");
  EXPECT_EQ(strip_trailing_space("bad\xC3"), "bad\xC3");
  EXPECT_EQ(strip_trailing_space(" \n "), "");
}

}  // namespace
}  // namespace vesk::launcher

#pragma once
// The capture writer: whatever the process writes to its standard streams becomes log
// entries of the monitor window, one entry per write, coloured by what the text says.
#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace vesk::launcher {

// Appends one entry with a tag ("ok", "warn", "error", "server", "info"); any thread.
using LogFn = std::function<void(const std::string& text, const std::string& tag)>;

// The tag for captured text: "error", "warn", "ok" or "server" (letter case ignored).
std::string choose_tag(std::string_view text);

class LogWriter {
 public:
  explicit LogWriter(LogFn log) : log_(std::move(log)) {}
  // Judges and logs this one write on its own; answers its length in characters, blank or not.
  std::size_t write(std::string_view s) const;
  void flush() const {}
  // So that nothing writes colour codes into the panel.
  bool isatty() const { return false; }

 private:
  LogFn log_;
};

// A stream buffer without a buffer: each write that reaches it is one LogWriter::write.
class LogWriterBuf : public std::streambuf {
 public:
  explicit LogWriterBuf(std::shared_ptr<const LogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::shared_ptr<const LogWriter> writer_;
};

// A logger sink that writes each record of level warning and above, as its bare message,
// in one write.
spdlog::sink_ptr make_log_writer_sink(std::shared_ptr<const LogWriter> writer);

// Counting and trimming as the writer does (exposed for the tests).
std::size_t utf8_length(std::string_view s);
std::string_view strip_trailing_space(std::string_view s);

}  // namespace vesk::launcher

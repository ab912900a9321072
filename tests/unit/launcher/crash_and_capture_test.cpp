/*
 * Tests the launcher's crash entry point, its output capture and the start of the vesk binary
 * without a display. run_entry runs a callable. When the callable throws, it writes a report with
 * a stack trace, the exception type and the message to vesk_error.log in the given folder, then
 * shows one error dialog naming that file. capture_process_output sends iostreams, loggers and
 * writes to descriptors 1 and 2 to a callback as text-and-tag entries, until the object it returns
 * is destroyed.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <QProcess>

#include <gtest/gtest.h>

#include "http/log.hpp"
#include "launcher/capture.hpp"
#include "launcher/crash_handler.hpp"
#include "qt_support.hpp"

// Named and exported, so the crash report can show where the failure came from.
[[gnu::noinline]] void vesk_test_fails_deep_inside(const std::string& message) { throw std::runtime_error(message); }

namespace vesk::launcher {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a folder named after the process id, created before the test and removed after
// it, so tests running in other processes do not share a report file.
class CrashEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::app();
    dir = fs::temp_directory_path() / ("vesk-crash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  testing::ScriptedDialogs dialogs;
};

TEST_F(CrashEntry, FailureIsWrittenWithTraceKindAndMessageThenShown) {
  run_entry([] { vesk_test_fails_deep_inside("puerto tomado: ñandú"); }, dir, dialogs);
  const fs::path log = dir / "vesk_error.log";
  const std::string report = read(log);
  EXPECT_NE(report.find("vesk_test_fails_deep_inside"), std::string::npos) << report;
  // The report carries the exception's type name, a colon and the message, with its non-ASCII
  // characters kept.
  EXPECT_NE(report.find("std::runtime_error: puerto tomado: ñandú\n"), std::string::npos) << report;
  const auto errors = dialogs.calls_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Error crítico");
  // The dialog names the report's full path, so the path passed to run_entry decides what the user
  // is told to check.
  EXPECT_EQ(errors[0].text, "El servidor no pudo iniciar.\nRevisa: " + log.string());
  // The error box is the only dialog call recorded.
  EXPECT_EQ(dialogs.calls().size(), 1u);
}

TEST_F(CrashEntry, EachCrashReplacesTheLastReport) {
  run_entry([] { throw std::logic_error("primera"); }, dir, dialogs);
  run_entry([] { throw std::out_of_range("segunda"); }, dir, dialogs);
  const std::string report = read(dir / "vesk_error.log");
  // The second report replaces the first rather than being appended to it, and each crash shows
  // its own box.
  EXPECT_EQ(report.find("primera"), std::string::npos);
  EXPECT_NE(report.find("std::out_of_range: segunda"), std::string::npos);
  EXPECT_EQ(dialogs.calls_of("error").size(), 2u);
}

TEST_F(CrashEntry, NormalEndWritesNothing) {
  bool ran = false;
  run_entry([&] { ran = true; }, dir, dialogs);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(dir / "vesk_error.log"));
  EXPECT_TRUE(dialogs.calls().empty());
}

TEST_F(CrashEntry, UnwritableLogStillShowsTheBox) {
  // The thrown value is not a std::exception and the report folder does not exist, yet the user
  // must still see the box.
  run_entry([] { throw 42; }, dir / "no-such-dir", dialogs);
  EXPECT_EQ(dialogs.calls_of("error").size(), 1u);
}

// Everything the process writes ends up as entries; restored afterwards.
TEST(OutputCapture, StreamsLoggersAndRawDescriptorsReachTheWriter) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
  // Descriptor output arrives through a pipe, so entries are read under the same mutex the
  // callback takes.
  const auto has = [&](const std::string& text, const std::string& tag) {
    std::lock_guard lock(mutex);
    return std::find(entries.begin(), entries.end(), std::pair{text, tag}) != entries.end();
  };
  {
    auto capture = capture_process_output([&](const std::string& text, const std::string& tag) {
      std::lock_guard lock(mutex);
      entries.emplace_back(text, tag);
    });
    // Lines are tagged by content: the startup line becomes ok, the whole traceback becomes one
    // error entry, and clog becomes server.
    std::cout << "INFO:     Application startup complete.\n";
    std::cerr << "Traceback (most recent call last):\n  File \"x\"\nRuntimeError: boom\n";
    std::clog << "clog line\n";
    log::auth()->warn("[AUTH] aviso de sesión");
    // An info message from this logger must not reach the writer at all; the loop below checks
    // that.
    log::data_service()->info("[PASO 1] no se muestra");
    // A WARNING server line must arrive tagged warn.
    log::server_line("WARNING", "something odd");
    std::printf("printf line\n");
    // Without the flush, printf's buffered line could stay in stdio until after the capture is
    // restored.
    std::fflush(stdout);
    std::fprintf(stderr, "fprintf error line\n");
    const char raw[] = "raw write 404 Not Found\n";
    // sizeof counts the array's closing NUL, so one byte less is written.
    ASSERT_EQ(::write(2, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
    // Through a pipe, lines are judged one by one, and a line without its end still arrives.
    const char lines[] = "uno\ndos con error\nsin fin";
    ASSERT_EQ(::write(1, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
    // Descriptor writes travel through a pipe: wait for them before restoring.
    testing::wait_until([&] {
      return has("printf line", "server") && has("raw write 404 Not Found", "server") &&
             has("fprintf error line", "error") && has("sin fin", "server");
    });
  }
  EXPECT_TRUE(has("INFO:     Application startup complete.", "ok"));
  EXPECT_TRUE(has("Traceback (most recent call last):\n  File \"x\"\nRuntimeError: boom", "error"));
  EXPECT_TRUE(has("clog line", "server"));
  EXPECT_TRUE(has("[AUTH] aviso de sesión", "server"));
  EXPECT_TRUE(has("printf line", "server"));
  EXPECT_TRUE(has("fprintf error line", "error"));
  EXPECT_TRUE(has("raw write 404 Not Found", "server"));
  EXPECT_TRUE(has("uno", "server"));
  EXPECT_TRUE(has("dos con error", "error"));
  EXPECT_TRUE(has("sin fin", "server"));
  bool warned = false;
  for (const auto& [text, tag] : entries) {
    EXPECT_EQ(text.find("no se muestra"), std::string::npos);
    // warned ends up reflecting the last entry containing the text, so every copy of that line
    // must be tagged warn for the check to hold.
    if (text.find("something odd") != std::string::npos) warned = tag == "warn";
  }
  EXPECT_TRUE(warned);

  // Restored: nothing more arrives.
  const auto before = entries.size();
  // Once restored, writes to std::cout no longer reach the callback.
  std::cout << "after the capture\n";
  EXPECT_EQ(entries.size(), before);
}

// Without any display, vesk says so and names the windowless server instead of aborting.
TEST(VeskExecutable, WithoutADisplayPointsToVeskServer) {
  testing::app();
  QProcess vesk;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // All three variables are removed, so the child process is started with no display settings.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  vesk.setProcessEnvironment(env);
  vesk.start(testing::bin_dir() + "/vesk", {});
  // A 30-second limit keeps a hanging child from stalling the suite.
  ASSERT_TRUE(vesk.waitForFinished(30000));
  EXPECT_EQ(vesk.exitStatus(), QProcess::NormalExit);
  // A normal exit with code 1 and a hint on stderr is expected, with nothing written to stdout.
  EXPECT_EQ(vesk.exitCode(), 1);
  const QString said = QString::fromUtf8(vesk.readAllStandardError());
  EXPECT_TRUE(said.contains("DISPLAY")) << said.toStdString();
  EXPECT_TRUE(said.contains("vesk-server")) << said.toStdString();
  EXPECT_TRUE(vesk.readAllStandardOutput().isEmpty());
}

}  // namespace
}  // namespace vesk::launcher

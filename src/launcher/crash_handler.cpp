/*
 * Turns an exception that escapes the launcher's main function into a crash report. The thrown
 * type, message and throw-site trace are written to a log file in the base directory, and then an
 * error box names that file. Throw-site recording is switched on before main runs, so a trace can
 * be fetched inside the catch handlers.
 */
#include "launcher/crash_handler.hpp"

#include <exception>
#include <fstream>
#include <typeinfo>

#include <QApplication>
#include <QWidget>

#include "launcher/platform/platform.hpp"

namespace vesk::launcher {

std::filesystem::path error_log_path(const std::filesystem::path& base_dir) { return base_dir / "vesk_error.log"; }

void write_crash_report(const std::filesystem::path& path, const CrashReport& report) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << "Stack trace (most recent call first):\n";
  out << (report.trace.empty() ? std::string("  (not available)\n") : report.trace);
  out << report.kind << ": " << report.message << "\n";
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void run_entry(const std::function<void()>& main_fn, const std::filesystem::path& base_dir, Dialogs& dialogs) {
  platform::record_throw_sites();
  CrashReport report;
  try {
    main_fn();
    return;
  } catch (const std::exception& e) {
    report = {platform::last_throw_trace(), platform::demangle(typeid(e).name()), e.what()};
  } catch (...) {
    report = {platform::last_throw_trace(), "unknown exception", "(no message)"};
  }

  const auto path = error_log_path(base_dir);
  try {
    write_crash_report(path, report);
  } catch (...) {
    // Nowhere left to report it; the box below still says where we tried.
  }
  try {
    // Without a QApplication instance no widget may be created, so the file is then the only
    // record.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QWidget hidden;
    hidden.hide();
    dialogs.show_error(&hidden, "Error crítico",
                       "El servidor no pudo iniciar.\nRevisa: " + QString::fromStdU16String(path.u16string()));
  } catch (...) {
  }
}

}  // namespace vesk::launcher

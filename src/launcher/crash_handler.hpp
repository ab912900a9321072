#pragma once
// The launcher's last line of defence: a failure that reaches the entry is written to
// vesk_error.log beside the executable and announced in a message box.
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/dialogs.hpp"

namespace vesk::launcher {

struct CrashReport {
  std::string trace;  // where it was thrown, most recent call first; may be empty
  std::string kind;
  std::string message;
};

std::filesystem::path error_log_path(const std::filesystem::path& base_dir);
// Creates or empties the file and writes the report as UTF-8. Throws when it cannot.
void write_crash_report(const std::filesystem::path& path, const CrashReport& report);

// Runs main_fn. A failure that escapes it is logged and shown; nothing escapes from here.
void run_entry(const std::function<void()>& main_fn, const std::filesystem::path& base_dir, Dialogs& dialogs);

}  // namespace vesk::launcher

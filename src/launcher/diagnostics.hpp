#pragma once
// The two connectivity tests of the monitor window. They run on the caller's thread and
// talk to the window only through a log function and a message-box function.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/log_writer.hpp"

namespace vesk::launcher {

enum class BoxKind { info, warning, error };
// Shows a message box and returns when it has been dismissed.
using BoxFn = std::function<void(BoxKind kind, const std::string& title, const std::string& text)>;

inline constexpr const char* kDiagnosticUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0.0.0 VESK/Monitor";

struct DiagnosticOptions {
  // The general internet test's target: a public DNS server (tests point it at loopback).
  std::string internet_address = "8.8.8.8";
  std::uint16_t internet_port = 53;
  std::chrono::milliseconds internet_timeout{5000};
  std::chrono::milliseconds web_admin_timeout{8000};
  // Answers the configured web-admin base URL; throws when the settings cannot be read.
  // Empty: the process settings.
  std::function<std::string()> web_admin_url;
};

// "🌍 Test Internet": can we open a TCP connection to the outside at all?
void run_general_internet_test(const DiagnosticOptions& options, const LogFn& log, const BoxFn& box);
// "📡 Test Nube": does the web-admin service answer a GET of auth.php?
void run_web_admin_test(const DiagnosticOptions& options, const LogFn& log, const BoxFn& box);

// The probe's URL: "auth.php" after the base URL, with exactly one "/" between them.
std::string auth_probe_url(const std::string& base_url);

}  // namespace vesk::launcher

#pragma once
// Process logging: named loggers without output of their own, a default output of
// warnings and above as the bare message, and the server's own lines.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace vesk::log {

// The named loggers, at their most verbose level.
std::shared_ptr<spdlog::logger> auth();
std::shared_ptr<spdlog::logger> data_service();

// Replaces where warning-and-above records go (default: standard error, message only).
// The launcher points it at its log panel.
void set_default_sink(spdlog::sink_ptr sink);
spdlog::sink_ptr default_sink();

// Writes one line ("INFO:     ..." etc.) to standard error in a single write.
void server_line(std::string_view level, std::string_view text);
// Writes a block (several lines) to standard error in a single write.
void write_stderr(std::string_view text);

}  // namespace vesk::log

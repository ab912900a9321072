#pragma once
// Sends all of the process's output to the log panel: our streams and logger sinks write
// to the capture writers directly (one write, one entry); what libraries write to file
// descriptors 1 and 2 arrives through pipes.
#include <memory>

#include "launcher/log_writer.hpp"

namespace vesk::launcher {

class OutputCapture {
 public:
  virtual ~OutputCapture() = default;  // restores the original streams (tests only)
};

// Installs one capture writer for standard output and one for standard error.
std::unique_ptr<OutputCapture> capture_process_output(const LogFn& log);

}  // namespace vesk::launcher

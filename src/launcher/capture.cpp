/*
 * Redirects the process's output into the log panel for as long as one Capture object lives. The
 * constructor points cout, cerr and clog at unbuffered LogWriterBuf objects, replaces the default
 * logger sink with one feeding the error writer, and hands both writers to the platform descriptor
 * capture. The destructor undoes these steps in reverse. The writers are shared pointers because
 * the buffers, the sink and the pipe callbacks all hold them.
 */
#include "launcher/capture.hpp"

#include <iostream>

#include "http/log.hpp"
#include "launcher/platform/platform.hpp"

namespace vesk::launcher {
namespace {

class Capture : public OutputCapture {
 public:
  Capture(const LogFn& log)
      : out_writer_(std::make_shared<const LogWriter>(log)),
        err_writer_(std::make_shared<const LogWriter>(log)),
        out_buf_(out_writer_),
        err_buf_(err_writer_) {
    previous_sink_ = log::default_sink();
    // Flushing first sends anything already buffered to the original destinations before the
    // buffers are swapped.
    std::cout.flush();
    std::cerr.flush();
    old_out_ = std::cout.rdbuf(&out_buf_);
    old_err_ = std::cerr.rdbuf(&err_buf_);
    old_log_ = std::clog.rdbuf(&err_buf_);
    log::set_default_sink(make_log_writer_sink(err_writer_));
    fds_ = platform::capture_std_fds([w = out_writer_](std::string_view s) { w->write(s); },
                                     [w = err_writer_](std::string_view s) { w->write(s); });
  }

  ~Capture() override {
    fds_.reset();
    log::set_default_sink(previous_sink_);
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::clog.rdbuf(old_log_);
  }

 private:
  std::shared_ptr<const LogWriter> out_writer_, err_writer_;
  LogWriterBuf out_buf_, err_buf_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
  std::streambuf* old_log_ = nullptr;
  spdlog::sink_ptr previous_sink_;
  std::unique_ptr<platform::FdCapture> fds_;
};

}  // namespace

std::unique_ptr<OutputCapture> capture_process_output(const LogFn& log) { return std::make_unique<Capture>(log); }

}  // namespace vesk::launcher

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "launcher/platform/platform.hpp"

namespace vesk::launcher::platform {
namespace {

// Bytes of a UTF-8 sequence that a read cut short; kept for the next read.
std::size_t incomplete_tail(const std::string& s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

class PipeCapture : public FdCapture {
 public:
  bool start(int fd, ChunkSink sink) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    saved_ = ::dup(fd);
    if (saved_ < 0 || ::dup2(ends[1], fd) < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    fd_ = fd;
    write_end_ = ends[1];
    reader_ = std::thread([read_end = ends[0], sink = std::move(sink)] {
      // A pipe does not keep write boundaries: writes that arrive together would become one
      // entry. So each line is handed on by itself, and a line without its end once nothing
      // more is waiting in the pipe.
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_end, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          sink(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
        int waiting = 0;
        if (!pending.empty() && ::ioctl(read_end, FIONREAD, &waiting) == 0 && waiting == 0) {
          const std::size_t keep = incomplete_tail(pending);
          if (keep < pending.size()) sink(std::string_view(pending).substr(0, pending.size() - keep));
          pending.erase(0, pending.size() - keep);
        }
      }
      if (!pending.empty()) sink(pending);
      ::close(read_end);
    });
    return true;
  }

  ~PipeCapture() override {
    if (fd_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(write_end_);  // the reader sees the end once no copy of the write end is left
    if (reader_.joinable()) reader_.join();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  int write_end_ = -1;
  std::thread reader_;
};

class StdFdCapture : public FdCapture {
 public:
  std::unique_ptr<PipeCapture> out = std::make_unique<PipeCapture>();
  std::unique_ptr<PipeCapture> err = std::make_unique<PipeCapture>();
  ~StdFdCapture() override {
    std::fflush(stdout);
    std::fflush(stderr);
  }
};

thread_local bool t_recording = false;
thread_local std::string t_last_trace;

std::string symbolize(void* const* frames, int count) {
  std::string out;
  char** names = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    std::string line = names ? names[i] : "?";
    // "binary(mangled+0x12) [0x...]": make the function name readable.
    const auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
      if (status == 0 && plain) line.replace(open + 1, mangled.size(), plain.get());
    }
    out += "  #" + std::to_string(i) + " " + line + "\n";
  }
  std::free(names);
  return out;
}

}  // namespace

std::unique_ptr<FdCapture> capture_std_fds(ChunkSink out, ChunkSink err) {
  std::fflush(stdout);
  std::fflush(stderr);
  auto capture = std::make_unique<StdFdCapture>();
  if (!capture->out->start(STDOUT_FILENO, std::move(out)) || !capture->err->start(STDERR_FILENO, std::move(err)))
    return nullptr;
  // A pipe would make C stdio fully buffered; lines should show up as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return capture;
}

void record_throw_sites() { t_recording = true; }

std::string last_throw_trace() { return t_last_trace; }

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

void capture_throw_site() {
  if (!t_recording) return;
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // Frame 0 and 1 are this function and the throw hook.
  t_last_trace = count > 2 ? symbolize(frames + 2, count - 2) : std::string();
}

}  // namespace vesk::launcher::platform

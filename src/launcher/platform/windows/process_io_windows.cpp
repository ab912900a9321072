// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <thread>

#include "launcher/platform/platform.hpp"

namespace vesk::launcher::platform {
namespace {

class PipeCapture : public FdCapture {
 public:
  // Points fd at a new pipe and starts a reader thread that drains the pipe into sink. It returns
  // false when the pipe or the redirection cannot be made. The old descriptor is kept in saved_ so
  // the destructor can put it back.
  bool start(int fd, DWORD std_handle, ChunkSink sink) {
    int ends[2];
    // The pipe gets a 64 KiB buffer. _O_NOINHERIT keeps both ends out of child processes, and
    // _O_BINARY stops the C runtime from translating line endings.
    if (::_pipe(ends, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) return false;
    saved_ = ::_dup(fd);
    if (::_dup2(ends[1], fd) != 0) return false;
    // These fields are set only once the redirection is in place; until then fd_ stays -1 and the
    // destructor does nothing.
    fd_ = fd;
    std_handle_ = std_handle;
    write_end_ = ends[1];
    // Code that writes through the Win32 handle rather than the C runtime lands here too.
    ::SetStdHandle(std_handle, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
    reader_ = std::thread([read_end = ends[0], sink = std::move(sink)] {
      // A pipe does not keep write boundaries: hand on each line by itself, and a line
      // without its end once nothing more is waiting.
      std::string pending;
      char buf[4096];
      // The OS handle of the read end, used only to ask how many bytes are still queued.
      const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(read_end));
      for (;;) {
        const int n = ::_read(read_end, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          sink(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
        DWORD waiting = 0;
        // When nothing more is queued, an unterminated tail is handed on now instead of waiting
        // for a newline. Example: writing "abc" with no newline leaves pending = "abc", 0 bytes
        // waiting, so sink gets "abc" at once.
        if (!pending.empty() && ::PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0) {
          sink(pending);
          pending.clear();
        }
      }
      // A read of 0 or less means the write end is gone, so whatever is left goes out as one last
      // chunk.
      if (!pending.empty()) sink(pending);
      ::_close(read_end);
    });
    return true;
  }
  // The order matters: restore fd, point the Win32 standard handle back at it, close the write end
  // so the reader's read returns 0, then join.
  ~PipeCapture() override {
    if (fd_ < 0) return;
    ::_dup2(saved_, fd_);
    ::SetStdHandle(std_handle_, reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)));
    ::_close(saved_);
    ::_close(write_end_);
    // Joining makes sure the last chunk has reached the sink before the capture is gone.
    if (reader_.joinable()) reader_.join();
  }

 private:
  int fd_ = -1, saved_ = -1, write_end_ = -1;
  DWORD std_handle_ = 0;
  std::thread reader_;
};

class StdFdCapture : public FdCapture {
 public:
  // Members are destroyed in reverse order, so err is restored and joined before out.
  PipeCapture out, err;
};

thread_local bool t_recording = false;
thread_local std::string t_last_trace;

// Formats each frame as "name+offset [address]", or just the address when no symbol is found.
// Symbol handling is initialised once per process, on first use.
std::string symbolize(void* const* frames, USHORT count) {
  static const bool ready = [] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  std::string out;
  // SYMBOL_INFO ends in a one-char name array; the extra 256 bytes hold a name of up to MaxNameLen
  // 255 plus its terminator.
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  for (USHORT i = 0; i < count; ++i) {
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    char line[512];
    const auto address = reinterpret_cast<DWORD64>(frames[i]);
    if (ready && ::SymFromAddr(::GetCurrentProcess(), address, &displacement, symbol))
      std::snprintf(line, sizeof line, "  #%u %s+0x%llx [0x%llx]\n", i, symbol->Name,
                    static_cast<unsigned long long>(displacement), static_cast<unsigned long long>(address));
    else
      std::snprintf(line, sizeof line, "  #%u [0x%llx]\n", i, static_cast<unsigned long long>(address));
    out += line;
  }
  return out;
}

// A C++ throw raises this SEH code; the first-chance handler still sees the thrower's stack.
constexpr DWORD kCxxException = 0xE06D7363;

// Vectored handlers run before any frame's handler. A trace is taken only on threads that turned
// recording on, and only for C++ throws; the search then always continues as usual.
LONG CALLBACK note_throw_site(EXCEPTION_POINTERS* info) {
  if (t_recording && info->ExceptionRecord->ExceptionCode == kCxxException) {
    void* frames[62];
    // Skips frame 0 (this handler) and keeps at most 62 frames.
    const USHORT count = ::CaptureStackBackTrace(1, 62, frames, nullptr);
    t_last_trace = symbolize(frames, count);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::unique_ptr<FdCapture> capture_std_fds(ChunkSink out, ChunkSink err) {
  std::fflush(stdout);
  std::fflush(stderr);
  auto capture = std::make_unique<StdFdCapture>();
  if (!capture->out.start(1, STD_OUTPUT_HANDLE, std::move(out)) ||
      !capture->err.start(2, STD_ERROR_HANDLE, std::move(err)))
    return nullptr;
  // Both streams are unbuffered, so each write goes straight into its pipe.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return capture;
}

void record_throw_sites() {
  // The static registers the handler once per process, on the first call from any thread; the 1
  // puts it ahead of handlers added earlier. Recording itself stays per thread.
  static const PVOID handler = ::AddVectoredExceptionHandler(1, note_throw_site);
  (void)handler;
  t_recording = true;
}

// A copy of this thread's last trace, "" until a recorded throw.
std::string last_throw_trace() { return t_last_trace; }

// MSVC's type names are already readable ("class std::runtime_error").
std::string demangle(const char* name) { return name; }

}  // namespace vesk::launcher::platform

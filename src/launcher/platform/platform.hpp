#pragma once
// The few operating-system facilities the launcher needs, one implementation per system.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::launcher::platform {

// While alive, whatever is written to file descriptors 1 and 2 is read back on a reader
// thread per stream and handed, one read at a time, to the sink of that stream.
class FdCapture {
 public:
  virtual ~FdCapture() = default;  // puts the original descriptors back
};
using ChunkSink = std::function<void(std::string_view)>;
// Nullptr when the redirection could not be set up.
std::unique_ptr<FdCapture> capture_std_fds(ChunkSink out, ChunkSink err);

// From now on, exceptions thrown on the calling thread record where they were thrown.
void record_throw_sites();
// The stack trace of the last exception thrown on this thread since recording began ("" if none).
std::string last_throw_trace();
// A readable type name from typeid(...).name().
std::string demangle(const char* name);

}  // namespace vesk::launcher::platform

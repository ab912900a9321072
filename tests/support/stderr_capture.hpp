/*
 * Redirects std::cerr into an in-memory string from construction to destruction, then restores the
 * previous buffer. Runs arrive through xsputn and single characters through overflow, both
 * appending under the mutex, so text() can be read while other threads still write.
 */
#pragma once
// Collects what is written to std::cerr while alive (the server writes its lines there).
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>

namespace vesk::testing {

class StderrCapture {
 public:
  StderrCapture() : old_(std::cerr.rdbuf(&buf_)) {}
  ~StderrCapture() { std::cerr.rdbuf(old_); }
  std::string text() {
    std::lock_guard lock(buf_.mutex);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mutex;
    std::string text;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
    int overflow(int c) override {
      if (c != EOF) {
        std::lock_guard lock(mutex);
        text.push_back(static_cast<char>(c));
      }
      return c;
    }
  } buf_;
  // Declared after buf_, so buf_ already exists when the initialiser hands it to std::cerr.
  std::streambuf* old_;
};

}  // namespace vesk::testing

#include "http/log.hpp"

#include <iostream>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vesk::log {
namespace {

// Warnings and above, message only, on standard error; one write per record.
class StderrMessageSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    write_stderr(line);
  }
  void flush_() override {}
};

struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> output = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr current;
  std::shared_ptr<spdlog::logger> auth;
  std::shared_ptr<spdlog::logger> data_service;

  Registry() {
    current = std::make_shared<StderrMessageSink>();
    current->set_level(spdlog::level::warn);
    output->add_sink(current);
    // The named loggers have no output of their own: everything goes to the shared output,
    // which decides what is printed.
    auth = std::make_shared<spdlog::logger>("vesk.auth", output);
    data_service = std::make_shared<spdlog::logger>("vesk.data_service", output);
    for (auto* l : {&auth, &data_service}) {
      (*l)->set_level(spdlog::level::trace);
      (*l)->flush_on(spdlog::level::trace);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> auth() { return registry().auth; }
std::shared_ptr<spdlog::logger> data_service() { return registry().data_service; }

void set_default_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  sink->set_level(spdlog::level::warn);
  r.output->remove_sink(r.current);
  r.current = std::move(sink);
  r.output->add_sink(r.current);
}

spdlog::sink_ptr default_sink() { return registry().current; }

void server_line(std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(level.size() + text.size() + 12);
  line.append(level).append(":");
  // Pad the level like a column so the messages line up.
  line.append(level.size() + 1 < 10 ? 10 - level.size() - 1 : 1, ' ');
  line.append(text).append("\n");
  write_stderr(line);
}

void write_stderr(std::string_view text) {
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

}  // namespace vesk::log

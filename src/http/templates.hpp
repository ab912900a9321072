#pragma once
// Named templates from a folder, read at render time, every inserted value HTML-escaped.
#include <filesystem>
#include <string>

#include "http/message.hpp"

namespace vesk::http {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Templates {
 public:
  explicit Templates(std::filesystem::path directory) : directory_(std::move(directory)) {}
  // Renders `name` with the context (a JSON object). A missing folder or file, or a template
  // that does not parse, throws TemplateError.
  std::string render(const std::string& name, const Json& context) const;
  // Same, as an HTML answer.
  Response response(const std::string& name, const Json& context, unsigned status = 200) const {
    return Response::html(render(name, context), status);
  }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// What a template sees of the request being answered.
Json request_context(const Request& request);

}  // namespace vesk::http

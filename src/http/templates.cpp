/*
 * Renders named Mustache templates from a folder against a JSON context. render checks the name
 * and reads the file's time and size. Under one process-wide lock it reuses the parsed template
 * cached for that path, or reparses when the time or size differs. to_data turns the JSON context
 * into mustache data, and request_context builds the part of a request that templates see.
 */
#include "http/templates.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <kainjow/mustache.hpp>

namespace vesk::http {
namespace {

namespace mu = kainjow::mustache;

// Recursively maps JSON onto mustache data. Objects and arrays keep their shape, strings and
// booleans map directly, and any other value, numbers included, becomes its dump() text, so the
// integer 42 renders as 42.
mu::data to_data(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      mu::data obj{mu::data::type::object};
      for (const auto& [k, v] : value.items()) obj.set(k, to_data(v));
      return obj;
    }
    case Json::value_t::array: {
      mu::data list{mu::data::type::list};
      for (const auto& item : value) list.push_back(to_data(item));
      return list;
    }
    case Json::value_t::string: return mu::data(value.get<std::string>());
    case Json::value_t::boolean: return mu::data(value.get<bool>());
    case Json::value_t::null:
    case Json::value_t::discarded: return mu::data(false);  // absent values open no section
    default: return mu::data(value.dump());
  }
}

// Parsed templates, keyed by path and checked against the file's size and time on every
// render: the file is still looked up each time, only the parse is saved.
struct ParsedTemplate {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  std::shared_ptr<mu::mustache> tmpl;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::filesystem::path, ParsedTemplate>& cache() {
  static std::map<std::filesystem::path, ParsedTemplate> c;
  return c;
}

}  // namespace

std::string Templates::render(const std::string& name, const Json& context) const {
  // Names holding a slash, a backslash or ".." are refused before the path is built, so the joined
  // path names a file directly inside the folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    throw TemplateError("Nombre de plantilla no válido: " + name);
  auto path = directory_ / name;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  // The size is read only when the time lookup succeeded; a failure in either leaves ec set and is
  // reported as a missing template.
  auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  if (ec) throw TemplateError("No se encontró la plantilla '" + name + "' en " + directory_.string());

  // The lock covers lookup, reparse and render, so every render in the process runs one at a time
  // and the entry reference stays valid while it is used.
  std::lock_guard lock(cache_mutex());
  auto& entry = cache()[path];
  // A new map entry has no tmpl, so the first render of a path always parses. If reading or
  // parsing throws, the entry keeps its earlier contents.
  if (!entry.tmpl || entry.mtime != mtime || entry.size != size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TemplateError("No se encontró la plantilla '" + name + "' en " + directory_.string());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // Every inserted value is escaped: unescaped tags are not allowed in our templates.
    if (text.find("{{{") != std::string::npos || text.find("{{&") != std::string::npos)
      throw TemplateError("La plantilla '" + name + "' usa una variable sin escapar");
    auto tmpl = std::make_shared<mu::mustache>(text);
    if (!tmpl->is_valid()) throw TemplateError("Plantilla '" + name + "' no válida: " + tmpl->error_message());
    entry = ParsedTemplate{mtime, size, std::move(tmpl)};
  }
  std::string out = entry.tmpl->render(to_data(context));
  // Validity is checked again after rendering, because render can leave the template invalid with
  // an error message.
  if (!entry.tmpl->is_valid())
    throw TemplateError("Plantilla '" + name + "' no válida: " + entry.tmpl->error_message());
  return out;
}

// Query parameters become a flat object of strings: GET on /a?x=1 gives
// {"method":"GET","path":"/a","query":{"x":"1"}}.
Json request_context(const Request& request) {
  Json q = Json::object();
  for (const auto& [k, v] : request.query_params) q[k] = v;
  return Json{{"method", std::string(request.raw.method_string())}, {"path", request.path}, {"query", q}};
}

}  // namespace vesk::http

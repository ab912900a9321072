/*
 * Tests Templates, which renders files from one folder using mustache-style tags and JSON data.
 * Values are HTML-escaped, and false or null makes a section render nothing. The file is read
 * again at each render. So a missing file, triple-brace raw output, an unclosed section, a path
 * leaving the folder or a missing folder all appear as TemplateError at render time, and
 * construction does not fail.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/templates.hpp"

namespace fs = std::filesystem;
using namespace vesk::http;

namespace {
struct TemplateDir {
  // Named only by the process id, so at most one TemplateDir may exist at a time; each test
  // destroys its own before the next begins.
  fs::path dir = fs::temp_directory_path() / ("vesk-tpl-" + std::to_string(::getpid()));
  TemplateDir() { fs::create_directories(dir); }
  ~TemplateDir() { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
};
}  // namespace

TEST(Templates, RendersWithEscapedValuesAndSections) {
  TemplateDir t;
  t.put("page.html",
        "<p>{{user.rol}}</p>{{#is_admin}}<b>admin</b>{{/is_admin}}{{#error_msg}}<em>{{error_msg}}</em>{{/error_msg}}");
  Templates engine(t.dir);
  auto out = engine.render(
      "page.html",
      Json{{"user", {{"rol", "<script>alert('x')</script>"}}}, {"is_admin", false}, {"error_msg", nullptr}});
  // The single quote becomes &apos;, and false or null sections vanish along with their contents.
  EXPECT_EQ(out, "<p>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;</p>");
  out = engine.render("page.html", Json{{"user", {{"rol", "admin"}}}, {"is_admin", true}, {"error_msg", "A & B"}});
  EXPECT_EQ(out, "<p>admin</p><b>admin</b><em>A &amp; B</em>");
}

TEST(Templates, FailuresShowAtRenderTime) {
  TemplateDir t;
  t.put("raw.html", "{{{unsafe}}}");
  t.put("broken.html", "{{#open}} never closed");
  Templates engine(t.dir);
  EXPECT_THROW(engine.render("missing.html", Json::object()), TemplateError);
  EXPECT_THROW(engine.render("raw.html", Json::object()), TemplateError);
  EXPECT_THROW(engine.render("broken.html", Json::object()), TemplateError);
  EXPECT_THROW(engine.render("../etc/passwd", Json::object()), TemplateError);
  // Constructing over a missing folder succeeds; the error comes with the first render.
  Templates nowhere(t.dir / "no-such-folder");
  EXPECT_THROW(nowhere.render("page.html", Json::object()), TemplateError);
}

TEST(Templates, AnEditedOrRemovedFileIsSeenAtTheNextRender) {
  TemplateDir t;
  t.put("page.html", "<p>{{v}}</p>");
  Templates engine(t.dir);
  EXPECT_EQ(engine.render("page.html", Json{{"v", "uno"}}), "<p>uno</p>");
  // No restart or reload call is needed: the edited text shows at the very next render.
  t.put("page.html", "<div>{{v}}</div>");
  EXPECT_EQ(engine.render("page.html", Json{{"v", "dos"}}), "<div>dos</div>");
  fs::remove(t.dir / "page.html");
  EXPECT_THROW(engine.render("page.html", Json::object()), TemplateError);
}

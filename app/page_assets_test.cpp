/*
 * Checks content_type_for against a table of paths, inject_into_head against sample pages, and
 * resolve_ui_file against a temporary ui directory that the UiFiles fixture builds. Each
 * table-driven check streams its input into the failure message, so a failing case names itself.
 */
#include "app/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/testing/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::write_file;

TEST(ContentTypeFor, NamesTheTypeFromTheExtension) {
  // Covers case folding ("INDEX.HTM"), a dot only in a directory name, a file with no extension,
  // and a double extension whose last part is unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"/ui/index.html", "text/html; charset=utf-8"},
      {"/ui/INDEX.HTM", "text/html; charset=utf-8"},
      {"/ui/app.js", "text/javascript; charset=utf-8"},
      {"/ui/app.mjs", "text/javascript; charset=utf-8"},
      {"/ui/style.css", "text/css; charset=utf-8"},
      {"/ui/logo.svg", "image/svg+xml"},
      {"/ui/logo.png", "image/png"},
      {"/ui/data.json", "application/json"},
      {"/ui/font.woff2", "font/woff2"},
      {"/ui/README", "application/octet-stream"},
      {"/ui.d/README", "application/octet-stream"},
      {"/ui/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(content_type_for(path), expected) << path;
  }
}

TEST(InjectIntoHead, PutsTheScriptRightAfterTheHeadTag) {
  const std::string s = "<script>S</script>";
  // Covers an upper-case tag with attributes, a newline before '>', a "<header" that must not
  // match, no head tag, empty input and an unclosed "<head".
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>" + s + "<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><meta></HEAD>", "<HTML><HEAD lang=\"en\">" + s + "<meta></HEAD>"},
      {"<head\n>x", "<head\n>" + s + "x"},
      {"<header>no head</header>", s + "<header>no head</header>"},
      {"<body>no head</body>", s + "<body>no head</body>"},
      {"", s},
      {"<head", s + "<head"},
  };
  for (const auto& [html, expected] : cases) {
    EXPECT_EQ(inject_into_head(html, s), expected) << html;
  }
}

// Layout: ui holds index.html and assets/app.js; beside ui lie secret.txt and ui-private/key, the
// latter sharing "ui" as a name prefix; three symbolic links inside ui lead to secret.txt, to the
// temp root and to assets/app.js.
class UiFiles : public ::testing::Test {
 protected:
  qv::testing::TempDir temp;
  std::string ui = temp.file("ui");

  void SetUp() override {
    fs::create_directories(ui + "/assets");
    fs::create_directories(temp.file("ui-private"));
    write_file(ui + "/index.html", as_bytes("<html><head></head></html>"));
    write_file(ui + "/assets/app.js", as_bytes("js"));
    write_file(temp.file("secret.txt"), as_bytes("secret"));
    write_file(temp.file("ui-private/key"), as_bytes("secret"));
    // leak.txt and up lead out of ui, so canonical() places them outside and they must be refused;
    // alias.js stays inside and must resolve to its target.
    fs::create_symlink(temp.file("secret.txt"), ui + "/leak.txt");
    fs::create_symlink(temp.path(), ui + "/up");
    fs::create_symlink(ui + "/assets/app.js", ui + "/alias.js");
  }
};

TEST_F(UiFiles, ServesOnlyRegularFilesInsideTheUiDirectory) {
  // Expected paths start from the canonical ui path because resolve_ui_file returns canonical
  // paths, which differ from temp.file("ui") when the temp directory lies behind a link.
  const std::string root = fs::canonical(ui).string();
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", root + "/index.html"},
      {"/index.html", root + "/index.html"},
      {"/assets/app.js", root + "/assets/app.js"},
      {"/./assets//app.js", root + "/assets/app.js"},
      {"/alias.js", root + "/assets/app.js"},  // a link that stays inside
      {"/missing.html", std::nullopt},
      {"/assets", std::nullopt},
      {"/assets/", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/assets/../../secret.txt", std::nullopt},
      {"/assets/../index.html", std::nullopt},  // ".." is refused outright
      {"/..", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/leak.txt", std::nullopt},
      {"/up/secret.txt", std::nullopt},
      {"/../ui-private/key", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(resolve_ui_file(ui, request), expected) << request;
  }
  // The explicit length keeps the NUL and the trailing 'x' in the view; such a path must be
  // refused.
  EXPECT_EQ(resolve_ui_file(ui, std::string_view("/index.html\0x", 13)), std::nullopt);
  // A ui directory that does not exist serves nothing, not even "/".
  EXPECT_EQ(resolve_ui_file(temp.file("no-ui"), "/"), std::nullopt);
}

}  // namespace
}  // namespace qv::app

// The embedded interface is the one ui/dist holds, found by its paths only.
#include "common/ui_files.h"

#include <gtest/gtest.h>

#include "common/version.h"

#include "testkit.h"

namespace zorvane {
namespace {

// Goes through the embedded entries and reads the file of the same path below ZORVANE_UI_DIST, so
// a build that embeds an outdated copy fails and names the path.
TEST(UiFiles, EmbedsTheBuiltFilesByteForByte) {
  const std::filesystem::path dist = ZORVANE_UI_DIST;
  for (const UiFile& file : ui_files()) {
    EXPECT_EQ(file.content, testing::read_file(dist / file.path)) << file.path;
    EXPECT_FALSE(file.content.empty()) << file.path;
  }
  // The page has to load its script by the same path under which the lookup offers it.
  EXPECT_NE(find_ui_file("index.html")->content.find("assets/index.js"), std::string_view::npos);
}

// The settings page's "about" shows the version the programs report.
TEST(UiFiles, TheInterfaceCarriesTheProgramsVersion) {
  // The version is searched for as plain text in the built script, so raising kVersion without
  // rebuilding the interface fails here.
  EXPECT_NE(find_ui_file("assets/index.js")->content.find(kVersion), std::string_view::npos)
      << kVersion;
}

TEST(UiFiles, LooksUpOnlyTheThreeFiles) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> found;
    std::string_view mime;
  };
  // One leading slash is dropped, and an empty rest means index.html. After that the path has to
  // match exactly: "//index.html" still has a slash left, and dot segments, queries and other
  // letter case are not resolved.
  const Case cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"assets/index.js", "assets/index.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "assets/index.css", "text/css; charset=utf-8"},
      {"//index.html", std::nullopt, ""},
      {"assets/../index.html", std::nullopt, ""},
      {"assets/", std::nullopt, ""},
      {"index.html?x=1", std::nullopt, ""},
      {"INDEX.HTML", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto file = find_ui_file(c.path);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(file.has_value(), c.found.has_value()) << c.path;
    if (!file) continue;
    EXPECT_EQ(file->path, *c.found);
    EXPECT_EQ(file->mime, c.mime);
  }
}

}  // namespace
}  // namespace zorvane

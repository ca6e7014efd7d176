#include "app/shell/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/testing/temp_dir.h"

namespace qv::shell {
namespace {

TEST(Policy, NavigationVerdicts) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool clicked;
    V verdict;
  };
  const Case cases[] = {
      {"qv://app/index.html", false, V::kAllow},
      {"qv://app/", false, V::kAllow},
      {"qv://app/index.html?x#y", false, V::kAllow},
      {"blob:qv://app/0b5a7d1e-1111-2222-3333-444455556666", false, V::kAllow},
      {"about:srcdoc", false, V::kAllow},
      {"qv://app", false, V::kBlock},
      {"qv://apple/index.html", false, V::kBlock},
      {"qv://app@elsewhere/index.html", false, V::kBlock},
      {"qv://app:80/index.html", false, V::kBlock},
      {"QV://APP/index.html", false, V::kBlock},
      {"blob:https://example.com/x", false, V::kBlock},
      {"https://example.com/", false, V::kBlock},
      {"https://example.com/", true, V::kOpenInBrowser},
      {"http://example.com/", true, V::kOpenInBrowser},
      {"file:///tmp/dropped.html", false, V::kBlock},
      {"file:///tmp/dropped.html", true, V::kBlock},
      {"data:text/html,<script>1</script>", true, V::kBlock},
      {"javascript:alert(1)", true, V::kBlock},
      {"about:blank", false, V::kBlock},
      {"mailto:someone@example.com", true, V::kBlock},
      {"", false, V::kBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_verdict(c.uri, c.clicked), c.verdict) << c.uri;
}

TEST(Policy, AppUriPathCutsQueryAndFragment) {
  EXPECT_EQ(app_uri_path("qv://app/index.html"), "/index.html");
  EXPECT_EQ(app_uri_path("qv://app/app.js?v=2#top"), "/app.js");
  EXPECT_EQ(app_uri_path("qv://app/#x"), "/");
  EXPECT_FALSE(app_uri_path("qv://apple/index.html").has_value());
  EXPECT_FALSE(app_uri_path("https://app/index.html").has_value());
}

TEST(Policy, DownloadNames) {
  EXPECT_EQ(download_file_name("quelvarin-export.json"), "quelvarin-export.json");
  EXPECT_EQ(download_file_name("../../.bashrc"), ".bashrc");
  EXPECT_EQ(download_file_name("dir\\evil.json"), "evil.json");
  EXPECT_EQ(download_file_name("a\nb\x01.json"), "ab.json");
  EXPECT_EQ(download_file_name(""), "download");
  EXPECT_EQ(download_file_name(".."), "download");
  EXPECT_EQ(download_file_name("x/"), "download");

  EXPECT_EQ(numbered_file_name("quelvarin-export.json", 0), "quelvarin-export.json");
  EXPECT_EQ(numbered_file_name("quelvarin-export.json", 1), "quelvarin-export (1).json");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
}

TEST(Policy, ReservingNeverReusesAnExistingName) {
  qv::testing::TempDir temp;
  const std::string dir = temp.file("Downloads");
  const std::string first = reserve_download_file(dir, "quelvarin-export.json").path;
  EXPECT_EQ(first, dir + "/quelvarin-export.json");  // the folder is made when missing
  qv::testing::write_file(first, ByteView(reinterpret_cast<const uint8_t*>("keep"), 4));
  EXPECT_EQ(reserve_download_file(dir, "quelvarin-export.json").path,
            dir + "/quelvarin-export (1).json");
  EXPECT_EQ(reserve_download_file(dir, "quelvarin-export.json").path,
            dir + "/quelvarin-export (2).json");
  EXPECT_EQ(qv::testing::file_size(first), 4u);
  EXPECT_EQ(qv::testing::file_size(dir + "/quelvarin-export (1).json"), 0u);

  // A dangling symbolic link holds its name too: nothing is created through it.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/link.json").c_str()), 0);
  EXPECT_EQ(reserve_download_file(dir, "link.json").path, dir + "/link (1).json");
  struct stat info {};
  EXPECT_NE(::stat((dir + "/elsewhere").c_str(), &info), 0);
}

TEST(Policy, ReservingReportsAFolderThatCannotBeMade) {
  qv::testing::TempDir temp;
  const std::string file = temp.file("plain");
  qv::testing::write_file(file, ByteView());
  const ReservedFile reserved = reserve_download_file(file + "/Downloads", "x.json");
  EXPECT_TRUE(reserved.path.empty());
  EXPECT_NE(reserved.error.find("cannot create"), std::string::npos) << reserved.error;
}

}  // namespace
}  // namespace qv::shell

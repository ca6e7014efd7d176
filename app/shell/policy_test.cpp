/*
 * Tests the window's policy functions without a display: navigation verdicts for app, look-alike
 * and foreign URIs, path extraction, download and numbered names, and the download file life cycle
 * in a temporary folder. The file tests follow the window's order of calls: reserve a name, write
 * at the staging path as the web view would, then complete or discard, and check what the folder
 * holds after each ending.
 */
#include "app/shell/policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qv::shell {
namespace {

using app::testing::mode_of;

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
  // Cutting at a fragment right after the slash leaves "/", not an empty path.
  EXPECT_EQ(app_uri_path("qv://app/#x"), "/");
  // A longer host, or another scheme with the same host, gives no path at all.
  EXPECT_FALSE(app_uri_path("qv://apple/index.html").has_value());
  EXPECT_FALSE(app_uri_path("https://app/index.html").has_value());
}

TEST(Policy, DownloadNames) {
  EXPECT_EQ(download_file_name("quelvarin-export.json"), "quelvarin-export.json");
  // Only the last segment survives, so a relative path cannot lead the download out of its folder;
  // the leading dot stays.
  EXPECT_EQ(download_file_name("../../.bashrc"), ".bashrc");
  EXPECT_EQ(download_file_name("dir\\evil.json"), "evil.json");
  // The newline and the \x01 byte are removed, not replaced.
  EXPECT_EQ(download_file_name("a\nb\x01.json"), "ab.json");
  EXPECT_EQ(download_file_name(""), "download");
  EXPECT_EQ(download_file_name(".."), "download");
  // A trailing slash leaves an empty last segment, which falls back to "download".
  EXPECT_EQ(download_file_name("x/"), "download");

  EXPECT_EQ(numbered_file_name("quelvarin-export.json", 0), "quelvarin-export.json");
  EXPECT_EQ(numbered_file_name("quelvarin-export.json", 1), "quelvarin-export (1).json");
  // Only the last dot splits off the extension.
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
}

// The path reserved, or the reason none was.
std::string reserved_path(const std::string& dir, std::string_view suggested) {
  auto reserved = reserve_download_file(dir, suggested);
  // Folding the error into the string puts a failure's reason into the EXPECT_EQ message.
  return reserved.ok() ? reserved->path : "not reserved: " + reserved.error();
}

TEST(Policy, ReservingNeverReusesAnExistingName) {
  qv::testing::TempDir temp;
  const std::string dir = temp.file("Downloads");
  const std::string first = reserved_path(dir, "quelvarin-export.json");
  EXPECT_EQ(first, dir + "/quelvarin-export.json");  // the folder is made when missing
  // The reservation left an empty file; four bytes written into it let the size check below show
  // it was never truncated or reopened.
  qv::testing::write_file(first, ByteView(reinterpret_cast<const uint8_t*>("keep"), 4));
  // The plain name is taken, so n = 1 and then n = 2 are tried.
  EXPECT_EQ(reserved_path(dir, "quelvarin-export.json"), dir + "/quelvarin-export (1).json");
  EXPECT_EQ(reserved_path(dir, "quelvarin-export.json"), dir + "/quelvarin-export (2).json");
  EXPECT_EQ(qv::testing::file_size(first), 4u);
  // A reservation creates its file empty; the content only arrives through the staging path.
  EXPECT_EQ(qv::testing::file_size(dir + "/quelvarin-export (1).json"), 0u);

  // A dangling symbolic link holds its name too: nothing is created through it.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/link.json").c_str()), 0);
  // link.json exists as a link, so the exclusive create skips it and takes "link (1).json".
  EXPECT_EQ(reserved_path(dir, "link.json"), dir + "/link (1).json");
  struct stat info {};
  // stat follows the link and still fails, so its target was never created.
  EXPECT_NE(::stat((dir + "/elsewhere").c_str(), &info), 0);
}

// directory_iterator also lists entries starting with a dot, so a staging folder left behind would
// show up here.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The download is written where only its owner can reach it, and lands on
// the reserved name owner-only; whatever way it ends, no staging folder is
// left behind.
TEST(Policy, ADownloadIsWrittenPrivatelyAndMovedOntoItsName) {
  qv::testing::TempDir temp;
  const std::string dir = temp.file("Downloads");
  const auto reserved = reserve_download_file(dir, "quelvarin-export.json");
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  const ReservedFile& file = *reserved;
  // The reserved name is owner-only before anything is written.
  EXPECT_EQ(mode_of(file.path), 0600);
  // The staging folder is the staging path's parent and must lie inside dir, so the final rename
  // stays on one file system.
  const std::string staging = file.staging_path.substr(0, file.staging_path.rfind('/'));
  EXPECT_EQ(staging.substr(0, dir.size() + 1), dir + "/");
  // mkdtemp makes the folder with mode 0700.
  EXPECT_EQ(mode_of(staging), 0700);
  EXPECT_EQ(file.staging_path.substr(staging.size()), "/quelvarin-export.json");

  // As the web view writes it: a new file with the usual mode.
  const int fd = ::open(file.staging_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "notes", 5), 5);
  ::close(fd);
  const auto completed = complete_download_file(file);
  EXPECT_TRUE(completed.ok()) << completed.error();
  // The 0644 the writer asked for has been replaced by 0600.
  EXPECT_EQ(mode_of(file.path), 0600);
  EXPECT_EQ(qv::testing::file_size(file.path), 5u);
  // Only the final name remains: the staging folder went after the move.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"quelvarin-export.json"});

  // Nothing written (the web view failed before it began): an error, and
  // neither the name nor the folder stays.
  const auto unwritten = reserve_download_file(dir, "quelvarin-export.json");
  ASSERT_TRUE(unwritten.ok()) << unwritten.error();
  // The plain name belongs to the completed download, so this reservation gets (1).
  EXPECT_EQ(unwritten->path, dir + "/quelvarin-export (1).json");
  const auto refused = complete_download_file(*unwritten);
  ASSERT_FALSE(refused.ok());
  // With no file at the staging path, the chmod step is the one that fails.
  EXPECT_NE(refused.error().find("cannot protect"), std::string::npos) << refused.error();
  // The failed completion also removed the reserved "(1)" name and its staging folder.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"quelvarin-export.json"});

  // Cut short: discarded with what was written.
  const auto cut = reserve_download_file(dir, "quelvarin-export.json");
  ASSERT_TRUE(cut.ok()) << cut.error();
  // Bytes written as by a transfer that stopped midway; discarding removes them with their folder
  // and the reserved name.
  qv::testing::write_file(cut->staging_path, ByteView(reinterpret_cast<const uint8_t*>("no"), 2));
  discard_download_file(*cut);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"quelvarin-export.json"});
}

TEST(Policy, ReservingReportsAFolderThatCannotBeMade) {
  qv::testing::TempDir temp;
  // A regular file where a folder is needed makes "plain/Downloads" impossible to create, so the
  // reservation fails before any name is tried.
  const std::string file = temp.file("plain");
  qv::testing::write_file(file, ByteView());
  const auto reserved = reserve_download_file(file + "/Downloads", "x.json");
  ASSERT_FALSE(reserved.ok());
  EXPECT_NE(reserved.error().find("cannot create"), std::string::npos) << reserved.error();
}

}  // namespace
}  // namespace qv::shell

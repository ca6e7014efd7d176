// The window, for real: the quel-varin program (and its test twin over the
// test page of testdata/ui) under a private X server, driven with the X
// tools as a user drives it.
//
// Needs Xvfb, xdotool, xwininfo, xprop and ImageMagick (scripts/setup
// --tests installs them); a test fails, it does not skip, when one is
// missing. Screenshots and the programs' output are kept under
// $QV_TEST_BINARY_DIR/shell-window/<test>/ to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/testing/desktop.h"
#include "app/shell/testing/recording_server.h"
#include "app/testing/child_process.h"
#include "app/testing/files.h"
#include "core/db/database.h"
#include "core/testing/temp_dir.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using app::testing::Child;
using app::testing::environment_with;
using app::testing::exists;
using app::testing::have_tool;
using app::testing::mode_of;
using app::testing::read_text;
using app::testing::size_of;
using app::testing::wait_until;
using app::testing::write_text;
using std::chrono::milliseconds;
using testing::Desktop;

constexpr const char* kTitle = "quel varin";

std::string artifacts_dir() {
  const char* base = std::getenv("QV_TEST_BINARY_DIR");
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string dir = std::string(base != nullptr ? base : ".") + "/shell-window/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// In sanitized builds: the desktop libraries' own lasting allocations are
// not the program's leaks.
std::string lsan_options() {
  const char* inherited = std::getenv("LSAN_OPTIONS");
  std::string options = std::string("suppressions=") + QV_SHELL_SOURCE_DIR + "/testdata/lsan.supp";
  if (inherited != nullptr && inherited[0] != '\0')
    options = std::string(inherited) + ":" + options;
  return options;
}

// A process started, directly or through others, by the program.
struct Helper {
  pid_t pid;
  pid_t parent;
  std::string name;  // as the kernel keeps it: at most 15 bytes
};

std::vector<Helper> helpers_of(pid_t root) {
  std::vector<Helper> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path().string() + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    all.push_back(
        {static_cast<pid_t>(std::stol(name)), parent, stat.substr(open + 1, close - open - 1)});
  }
  std::vector<Helper> under;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const Helper& helper : all) {
      if (helper.parent != parent) continue;
      under.push_back(helper);
      parents.push_back(helper.pid);
    }
  }
  return under;
}

// The text of the one note in the database at `path`, read with the engine
// once the program has ended; nothing (and a failure) when it does not open
// or holds another number of notes.
std::optional<std::string> only_note_text(const std::string& path, const std::string& passphrase) {
  auto opened = Database::open(
      path, ByteView(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()));
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message();
    return std::nullopt;
  }
  auto ids = (*opened)->list_ids("notes");
  if (!ids.ok() || ids->size() != 1) {
    ADD_FAILURE() << "the database does not hold exactly one note";
    return std::nullopt;
  }
  auto record = (*opened)->get(ids->front());
  if (!record.ok()) {
    ADD_FAILURE() << record.error().message();
    return std::nullopt;
  }
  return std::string(record->payload.begin(), record->payload.end());
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"Xvfb", "xdotool", "xwininfo", "xprop", "import", "convert", "compare"}) {
      ASSERT_TRUE(have_tool(tool)) << tool << " is missing: run scripts/setup --tests";
    }
    artifacts = artifacts_dir();
    ASSERT_TRUE(x.start(artifacts + "/xvfb.log"))
        << "Xvfb did not start; see " << artifacts << "/xvfb.log";
    desktop = std::make_unique<Desktop>(x.display());
    std::filesystem::create_directories(home);
  }

  void TearDown() override {
    program.stop();
    x.stop();
    if (HasFailure()) {
      for (int run = 1; run <= runs; ++run) {
        std::fprintf(stderr, "--- start %d: output ---\n%s\n--- start %d: errors ---\n%s\n", run,
                     read_text(log_path("out", run)).c_str(), run,
                     read_text(log_path("err", run)).c_str());
      }
    }
  }

  // The program's environment: a home of its own, this display, the XDG
  // folders left to their defaults under that home.
  std::vector<std::string> program_env(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> set = {{"HOME", home},
                                              {"DISPLAY", x.display()},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"LSAN_OPTIONS", lsan_options()}};
    for (const auto& [name, value] : extra) set[name] = value;
    return environment_with(set, {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"});
  }

  // Each start writes logs of its own, so nothing read after a start can
  // come from the one before.
  std::string log_path(const std::string& kind, int run) const {
    return artifacts + "/" + kind + "-" + std::to_string(run) + ".log";
  }
  std::string err_log() const { return log_path("err", runs); }

  void start(const std::string& binary, const std::map<std::string, std::string>& extra = {}) {
    ++runs;
    ASSERT_TRUE(
        program.start({binary}, program_env(extra), log_path("out", runs), log_path("err", runs)));
  }

  // The window, once it shows and has painted a page.
  std::string wait_for_window(const std::string& shot_name) {
    const std::optional<std::string> id = desktop->find_window(kTitle, 30s);
    if (!id) {
      ADD_FAILURE() << "no window titled \"" << kTitle << "\" appeared";
      return "";
    }
    const std::string shot = artifacts + "/" + shot_name + ".png";
    const bool painted = wait_until(
        [&] { return desktop->screenshot(*id, shot) && desktop->colours(shot) >= 16; }, 30s);
    EXPECT_TRUE(painted) << "the window stayed blank; see " << shot;
    return *id;
  }

  std::string data_dir() const { return home + "/.local/share/local.quelvarin"; }

  // The test page's "QV-CHECK <name> <value>" lines of this start, the
  // latest value of each name.
  std::map<std::string, std::string> reported_checks() const {
    std::map<std::string, std::string> checks;
    std::istringstream lines(read_text(err_log()));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("QV-CHECK ");
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + 9);
      checks[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    }
    return checks;
  }

  // How many times the test page reported exactly `check` ("name value").
  int times_reported(const std::string& check) const {
    const std::string wanted = "QV-CHECK " + check;
    int times = 0;
    std::istringstream lines(read_text(err_log()));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(wanted);
      times += at != std::string::npos && at + wanted.size() == line.size();
    }
    return times;
  }

  bool reported(const std::string& check, milliseconds timeout = 20s) const {
    return wait_until([&] { return times_reported(check) > 0; }, timeout);
  }

  // Whether the test page of this start wrote `marker` (QV-READY once it
  // takes keys, QV-DONE once its checks ran) within `timeout`.
  bool page_wrote(const std::string& marker, milliseconds timeout) const {
    return wait_until([&] { return read_text(err_log()).find(marker) != std::string::npos; },
                      timeout);
  }

  // The program's own dialog over `window`, once it shows: a dialog window
  // of the program's title, transient for the window. Its picture is saved
  // as `shot_name`.png.
  std::string wait_for_dialog(const std::string& window, const std::string& shot_name) {
    const std::optional<std::string> dialog = desktop->find_other_window(kTitle, window, 20s);
    if (!dialog) {
      ADD_FAILURE() << "no dialog titled \"" << kTitle << "\" appeared";
      return "";
    }
    EXPECT_NE(desktop->property(*dialog, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    const std::string parent = desktop->property(*dialog, "WM_TRANSIENT_FOR");
    const size_t hash = parent.find("# ");
    EXPECT_TRUE(hash != std::string::npos && std::strtoul(parent.c_str() + hash + 2, nullptr, 0) ==
                                                 std::strtoul(window.c_str(), nullptr, 0))
        << "the dialog is not over the window: " << parent;
    const std::string shot = artifacts + "/" + shot_name + ".png";
    EXPECT_TRUE(wait_until(
        [&] { return desktop->screenshot(*dialog, shot) && desktop->colours(shot) >= 4; }, 10s))
        << "the dialog stayed blank";
    return *dialog;
  }

  bool dialog_gone(const std::string& window) const {
    return wait_until([&] { return desktop->windows_titled(kTitle) == std::vector{window}; }, 10s);
  }

  qv::testing::TempDir temp;
  std::string home = temp.file("home");
  std::string artifacts;
  testing::XServer x;
  std::unique_ptr<Desktop> desktop;
  Child program;
  int runs = 0;
};

// First run to saved note, then a second start.
TEST_F(WindowTest, AUserSavesANoteAndTheNextStartGoesStraightToTheDatabaseStep) {
  start(QV_SHELL_BINARY);
  const std::string window = wait_for_window("01-first-start");
  ASSERT_FALSE(window.empty());

  EXPECT_EQ(desktop->size_of_window(window), std::make_pair(1000, 700));
  EXPECT_NE(desktop->property(window, "WM_WINDOW_ROLE").find("\"main\""), std::string::npos);
  EXPECT_NE(desktop->property(window, "_NET_WM_ICON").find("32 x 32"), std::string::npos);

  // Step 1: the device password, twice; the focus starts in the first field.
  ASSERT_TRUE(desktop->focus(window));
  ASSERT_TRUE(desktop->type("correct horse"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("correct horse"));
  ASSERT_TRUE(desktop->keys({"Tab", "Return"}));
  ASSERT_TRUE(wait_until([&] { return exists(data_dir() + "/password.enc"); }, 20s))
      << "the device password was not saved";

  // Step 2: database name (replacing the default) and passphrase, Enter.
  const std::string before_unlock = artifacts + "/02-database-step.png";
  ASSERT_TRUE(wait_until([&] { return desktop->screenshot(window, before_unlock); }, 10s));
  ASSERT_TRUE(desktop->keys({"ctrl+a"}));
  ASSERT_TRUE(desktop->type("fieldnotes"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("a long passphrase"));
  ASSERT_TRUE(desktop->keys({"Return"}));
  const std::string db = data_dir() + "/fieldnotes.qv";
  ASSERT_TRUE(wait_until([&] { return exists(db) && exists(db + ".lock"); }, 60s))
      << "the database was not opened";
  // The application screen replaces the overlay: most of the window changes.
  ASSERT_TRUE(
      desktop->wait_for_change(window, before_unlock, 100000, artifacts + "/03-opened", 30s))
      << "the application screen did not appear";

  // New: the first two stops of the keyboard are the theme and New buttons.
  const long long empty_size = size_of(db);
  const std::string before_new = artifacts + "/03-opened-0.png";
  ASSERT_TRUE(desktop->screenshot(window, before_new));
  ASSERT_TRUE(desktop->keys({"Tab", "Tab", "Return"}));
  ASSERT_TRUE(wait_until([&] { return size_of(db) > empty_size; }, 20s)) << "no note was created";
  ASSERT_TRUE(desktop->wait_for_change(window, before_new, 2000, artifacts + "/04-new-note", 20s))
      << "the editor did not open";

  // The editor has the focus: type, save with Ctrl+S.
  const std::string text = "Field trip to the marsh\nsaw two herons, one egret";
  const long long created_size = size_of(db);
  ASSERT_TRUE(desktop->type("Field trip to the marsh"));
  ASSERT_TRUE(desktop->keys({"Return"}));
  ASSERT_TRUE(desktop->type("saw two herons, one egret"));
  ASSERT_TRUE(desktop->keys({"ctrl+s"}));
  // Saving changed text keeps the old text as a version: the file grows.
  ASSERT_TRUE(wait_until([&] { return size_of(db) > created_size; }, 30s))
      << "the note was not saved";
  desktop->screenshot(window, artifacts + "/05-saved.png");

  // Closing the window ends the program.
  ASSERT_TRUE(desktop->close_window(window));
  const std::optional<int> status = program.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end when its window closed";
  EXPECT_EQ(*status, 0);
  program.stop();  // lets the web view's helpers finish

  EXPECT_EQ(only_note_text(db, "a long passphrase"), text);

  // The second start remembers that the device password is set: it shows
  // the database step, focused on the name, so typing opens a database.
  start(QV_SHELL_BINARY);
  const std::string again = wait_for_window("06-second-start");
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(desktop->focus(again));
  ASSERT_TRUE(desktop->keys({"ctrl+a"}));
  ASSERT_TRUE(desktop->type("second"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("another passphrase"));
  ASSERT_TRUE(desktop->keys({"Return"}));
  EXPECT_TRUE(wait_until([&] { return exists(data_dir() + "/second.qv"); }, 60s))
      << "the second start did not go straight to the database step";
  desktop->screenshot(again, artifacts + "/07-second-opened.png");
}

// The test page checks the bridge, downloads and the navigation guard from
// inside the web view and reports on its console.
TEST_F(WindowTest, TheBridgeAnswersOnlyTheAppsPageAndDownloadsNeverOverwrite) {
  testing::RecordingServer outside;
  ASSERT_GT(outside.port(), 0);
  const std::string downloads = home + "/Downloads";
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(downloads);
  write_text(home + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  write_text(downloads + "/quelvarin-export.json", "keep me");

  // Inherited values are replaced at start-up.
  start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_SERVER", outside.url()},
                                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"},
                                  {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
                                  {"LIBGL_ALWAYS_SOFTWARE", "0"},
                                  {"GDK_BACKEND", "x11,wayland"}});
  ASSERT_FALSE(wait_for_window("01-test-page").empty());
  // WebKit writes the console to standard error.
  ASSERT_TRUE(page_wrote("QV-DONE", 60s)) << "the test page did not finish";

  std::map<std::string, std::string> checks = reported_checks();
  const std::string refused = "error the command bridge answers only this program's own page";
  const std::map<std::string, std::string> expected = {
      {"origin", "qv://app"},
      {"secure", "true"},
      {"storage-before", "null"},
      {"close_db", "ok null"},
      {"unknown", "error Command no_such_command not found"},
      {"get-no-db", "error no database is open"},
      {"get-no-id",
       "error invalid args `id` for command `get`: command get missing required key id"},
      {"save_password", "ok null"},
      {"raw-no-token", refused},
      {"raw-wrong-token", refused},
      {"raw-not-object", refused},
      {"opaque-frame", refused},
      {"downloads", "started"},
      {"still-here", "qv://app/index.html"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(checks[name], value) << name;
  EXPECT_EQ(checks["nul-name"].rfind("error Command close_db", 0), 0u) << checks["nul-name"];
  EXPECT_EQ(checks.count("failure"), 0u) << checks["failure"];

  // The bridge worked for the page (its password is stored) and for nobody
  // else: no database was opened by the refused calls.
  EXPECT_TRUE(exists(data_dir() + "/password.enc"));
  EXPECT_FALSE(exists(data_dir() + "/leaked.qv"));

  // The outside page was never even fetched: every way there was blocked.
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front();
  const std::string errors = read_text(err_log());
  EXPECT_NE(errors.find("blocked a navigation to " + outside.url() + "/outside.html"),
            std::string::npos)
      << errors;

  // Two downloads of one name: numbered, the existing file left alone, each
  // readable by its owner alone, and the page told the path of each.
  ASSERT_TRUE(wait_until([&] { return exists(downloads + "/quelvarin-export (2).json"); }, 10s));
  EXPECT_EQ(read_text(downloads + "/quelvarin-export.json"), "keep me");
  EXPECT_EQ(read_text(downloads + "/quelvarin-export (1).json"), "export one");
  EXPECT_EQ(read_text(downloads + "/quelvarin-export (2).json"), "export two");
  for (const char* name : {"quelvarin-export (1).json", "quelvarin-export (2).json"})
    EXPECT_EQ(mode_of(downloads + "/" + name), 0600) << name;
  EXPECT_EQ(checks["download-event-1"],
            "{\"path\":\"" + downloads + "/quelvarin-export (1).json\"}");
  EXPECT_EQ(checks["download-event-2"],
            "{\"path\":\"" + downloads + "/quelvarin-export (2).json\"}");
  EXPECT_EQ(checks.count("download-event-3"), 0u);
  EXPECT_NE(errors.find("saved the download as " + downloads + "/quelvarin-export (1).json"),
            std::string::npos);

  // The web view's helper processes inherit the variables as start-up set them.
  bool found_helper = false;
  for (const Helper& helper : helpers_of(program.pid())) {
    if (helper.parent != program.pid()) continue;
    const std::string path = "/proc/" + std::to_string(helper.pid) + "/environ";
    std::string environment = read_text(path);
    for (char& c : environment) c = c == '\0' ? '\n' : c;
    environment = "\n" + environment;
    found_helper = true;
    for (const char* variable :
         {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
          "LIBGL_ALWAYS_SOFTWARE=1", "GDK_BACKEND=x11"}) {
      EXPECT_NE(environment.find("\n" + std::string(variable) + "\n"), std::string::npos)
          << variable << " in " << path;
    }
  }
  EXPECT_TRUE(found_helper) << "no helper process of the program was found";

  // The page's local storage outlives the program.
  const std::optional<std::string> window = desktop->find_window(kTitle, 5s);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(desktop->close_window(*window));
  ASSERT_EQ(program.wait_exit(20s), 0);
  program.stop();
  start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_SERVER", outside.url()}});
  ASSERT_TRUE(wait_until(
      [&] { return read_text(err_log()).find("QV-CHECK storage-before") != std::string::npos; },
      60s));
  EXPECT_NE(read_text(err_log()).find("QV-CHECK storage-before 1"), std::string::npos);
}

// With the navigation guard off (the test twin only), the test page's way to
// an outside page succeeds: in a frame and in the window. That page sees the
// web view's message handler, yet the bridge refuses it, since it is not the
// app's page and does not hold the page object's token.
TEST_F(WindowTest, AnOutsidePageShownAfterAllGetsNoAnswerFromTheBridge) {
  testing::RecordingServer outside;
  ASSERT_GT(outside.port(), 0);
  start(QV_SHELL_FIXTURE_BINARY,
        {{"QV_TEST_SERVER", outside.url()}, {"QV_TEST_OPEN_NAVIGATION", "1"}});
  ASSERT_FALSE(wait_for_window("01-test-page").empty());

  auto count = [&](const std::string& what) {
    int n = 0;
    for (const std::string& request : outside.requests())
      n += request.find(what) != std::string::npos;
    return n;
  };
  // Both tries of each outside page have reported.
  ASSERT_TRUE(wait_until(
      [&] {
        return count("/report?loaded") >= 1 && count("handler%20") >= count("/report?loaded") &&
               count("page%20object") >= count("/report?loaded");
      },
      60s))
      << "the outside page did not load or did not report";
  std::this_thread::sleep_for(2s);  // any late answer would land now
  const std::vector<std::string> requests = outside.requests();
  std::string all;
  for (const std::string& request : requests) all += request + "\n";
  EXPECT_EQ(count("answered"), 0) << all;
  EXPECT_GE(count("handler%20refused%20the%20command%20bridge%20answers%20only"), 1) << all;
  EXPECT_EQ(count("no%20page%20object"), count("/report?loaded")) << all;
  EXPECT_FALSE(exists(data_dir() + "/leaked.qv"));
}

// The page's questions are the program's own dialogs over the window, titled
// as the program, drawn in the page's theme (dark by default, light after the
// page switches), answering as the user chooses; the page's file input opens
// the desktop's file picker and hands the chosen file to the page.
TEST_F(WindowTest, TheProgramsOwnDialogsAnswerAndTheFilePickerWorks) {
  const std::string chosen = home + "/pick-me.json";
  write_text(chosen, "{\"picked\": true}");
  start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_MODE", "dialogs"}});
  const std::string window = wait_for_window("01-test-page");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(page_wrote("QV-READY", 30s));

  // "c" asks a question that deletes: Return and Escape keep (Cancel is the
  // default), OK has to be chosen (Tab to it, then Return or Space). "a"
  // tells: Return and Escape close it.
  const struct {
    const char* theme;  // switched to first, when given
    const char* ask;
    std::vector<std::string> keys;
    const char* answer;
  } answers[] = {{nullptr, "c", {"Return"}, "confirm false"},
                 {nullptr, "c", {"Escape"}, "confirm false"},
                 {"light", "c", {"Return"}, "confirm false"},
                 {nullptr, "c", {"Tab", "Return"}, "confirm true"},
                 {nullptr, "c", {"Tab", "space"}, "confirm true"},
                 {nullptr, "a", {"Return"}, "alert closed"},
                 {"dark", "a", {"Escape"}, "alert closed"}};
  bool dark = true;
  int shot = 0;
  for (const auto& step : answers) {
    const auto& [theme, ask, keys, answer_text] = step;
    const std::string answer = answer_text;
    std::string key;
    for (const std::string& name : keys) key += (key.empty() ? "" : "+") + name;
    SCOPED_TRACE(std::string(ask) + " " + key + (theme != nullptr ? std::string(" ") + theme : ""));
    ASSERT_TRUE(desktop->focus(window));
    if (theme != nullptr) {
      ASSERT_TRUE(desktop->keys({"t"}));
      ASSERT_TRUE(reported(std::string("theme ") + theme));
      dark = std::string(theme) == "dark";
    }
    ASSERT_TRUE(desktop->keys({ask}));
    const std::string name = "02-dialog-" + std::to_string(shot++) + (dark ? "-dark" : "-light");
    const std::string dialog = wait_for_dialog(window, name);
    ASSERT_FALSE(dialog.empty());
    const double brightness = desktop->brightness(artifacts + "/" + name + ".png");
    if (dark) {
      EXPECT_LT(brightness, 0.35) << "a dark page asks in a light dialog";
    } else {
      EXPECT_GT(brightness, 0.65) << "a light page asks in a dark dialog";
    }
    const int before = times_reported(answer);
    ASSERT_TRUE(desktop->focus(dialog));
    ASSERT_TRUE(desktop->keys(keys));
    EXPECT_TRUE(wait_until([&] { return times_reported(answer) == before + 1; }, 20s)) << answer;
    EXPECT_TRUE(dialog_gone(window));
  }

  // The file input sits in the top left corner.
  ASSERT_TRUE(desktop->focus(window));
  ASSERT_TRUE(desktop->tool({"xdotool", "mousemove", "--window", window, "20", "10", "click", "1"})
                  .status == 0);
  const std::optional<std::string> picker = desktop->find_window("Select File", 20s);
  ASSERT_TRUE(picker.has_value()) << "no file picker appeared";
  const std::string shown = artifacts + "/04-file-picker.png";
  ASSERT_TRUE(wait_until(
      [&] { return desktop->screenshot(*picker, shown) && desktop->colours(shown) >= 16; }, 20s));
  // The picker takes keys once it has settled; the location field opens
  // with Ctrl+L and takes a typed path.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(desktop->focus(*picker));
  ASSERT_TRUE(desktop->keys({"ctrl+l"}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desktop->type(chosen));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desktop->keys({"Return"}));
  EXPECT_TRUE(reported("picked pick-me.json {\"picked\": true}"));
}

// A close request to a window whose page holds unsaved edits asks first:
// Enter and Escape keep the window (and the page, edits and all), OK chosen
// ends the program. A second request while the question is up asks nothing
// more.
TEST_F(WindowTest, ClosingTheWindowWithUnsavedEditsAsksFirst) {
  start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_MODE", "dialogs"}});
  const std::string window = wait_for_window("01-test-page");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(page_wrote("QV-READY", 30s));
  ASSERT_TRUE(desktop->focus(window));
  ASSERT_TRUE(desktop->keys({"e"}));
  ASSERT_TRUE(reported("edited true"));

  ASSERT_TRUE(desktop->close_window(window));
  std::string dialog = wait_for_dialog(window, "02-close-question");
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(times_reported("close-asked true"), 1);
  ASSERT_TRUE(desktop->close_window(window));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desktop->windows_titled(kTitle).size(), 2u) << "a second question or no question";
  EXPECT_EQ(times_reported("close-asked true"), 1);

  // Enter, then (asked again) Escape: each keeps the window.
  int asked = 1;
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    if (asked > 1) {
      ASSERT_TRUE(desktop->close_window(window));
      dialog = wait_for_dialog(window, std::string("03-close-question-") + key);
      ASSERT_FALSE(dialog.empty());
    }
    ASSERT_TRUE(desktop->focus(dialog));
    ASSERT_TRUE(desktop->keys({key}));
    ASSERT_TRUE(wait_until([&] { return times_reported("close-answer false") == asked; }, 20s));
    EXPECT_TRUE(dialog_gone(window));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program.running()) << key << " closed the window";
    EXPECT_EQ(desktop->windows_titled(kTitle), std::vector{window});
    ++asked;
  }

  // Asked again, OK chosen: the program ends as a plain close ends it.
  ASSERT_TRUE(desktop->close_window(window));
  dialog = wait_for_dialog(window, "04-close-question-ok");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop->focus(dialog));
  ASSERT_TRUE(desktop->keys({"Tab", "Return"}));
  EXPECT_EQ(program.wait_exit(20s), 0);
  EXPECT_EQ(times_reported("close-asked true"), 3);
}

// The program's own page: an export lands in the home folder (no download
// folder is set up here) readable by its owner alone; closing with unsaved
// edits asks, Enter and Escape keep them (they can still be saved), OK
// chosen drops them.
TEST_F(WindowTest, InTheProgramClosingAsksAboutUnsavedEditsAndExportsAreTheOwnersAlone) {
  start(QV_SHELL_BINARY);
  const std::string window = wait_for_window("01-first-start");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(desktop->focus(window));
  ASSERT_TRUE(desktop->type("correct horse"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("correct horse"));
  ASSERT_TRUE(desktop->keys({"Tab", "Return"}));
  ASSERT_TRUE(wait_until([&] { return exists(data_dir() + "/password.enc"); }, 20s));
  const std::string before_unlock = artifacts + "/02-database-step.png";
  ASSERT_TRUE(wait_until([&] { return desktop->screenshot(window, before_unlock); }, 10s));
  ASSERT_TRUE(desktop->keys({"ctrl+a"}));
  ASSERT_TRUE(desktop->type("drafts"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("a long passphrase"));
  ASSERT_TRUE(desktop->keys({"Return"}));
  const std::string db = data_dir() + "/drafts.qv";
  ASSERT_TRUE(
      desktop->wait_for_change(window, before_unlock, 100000, artifacts + "/03-opened", 30s));
  const long long empty_size = size_of(db);
  ASSERT_TRUE(desktop->keys({"Tab", "Tab", "Return"}));  // New
  ASSERT_TRUE(wait_until([&] { return size_of(db) > empty_size; }, 20s)) << "no note was created";
  const std::string before_typing = artifacts + "/04-new-note.png";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desktop->screenshot(window, before_typing));
  ASSERT_TRUE(desktop->type("a draft worth keeping"));
  // Keys reach the page through the input method, later than a click or a
  // close request sent after them: wait until the page shows them.
  ASSERT_TRUE(desktop->wait_for_change(window, before_typing, 500, artifacts + "/04-typed", 20s));

  // Export, the button of the top bar: the file and the page's status.
  const std::string exported = home + "/quelvarin-export.json";
  ASSERT_EQ(
      desktop->tool({"xdotool", "mousemove", "--window", window, "808", "23", "click", "1"}).status,
      0);
  ASSERT_TRUE(wait_until([&] { return size_of(exported) > 0; }, 20s)) << "nothing was exported";
  EXPECT_EQ(mode_of(exported), 0600);
  EXPECT_NE(read_text(err_log()).find("saved the download as " + exported), std::string::npos);
  std::this_thread::sleep_for(500ms);
  desktop->screenshot(window, artifacts + "/05-exported.png");

  // Enter: the window and the edits stay, and can still be saved.
  ASSERT_TRUE(desktop->close_window(window));
  std::string dialog = wait_for_dialog(window, "06-close-question");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop->focus(dialog));
  ASSERT_TRUE(desktop->keys({"Return"}));
  EXPECT_TRUE(dialog_gone(window));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.running()) << "Enter closed the window";
  const long long unsaved_size = size_of(db);
  ASSERT_TRUE(desktop->focus(window));
  // Back into the editor (the Export button kept the focus), below its text.
  ASSERT_EQ(desktop->tool({"xdotool", "mousemove", "--window", window, "650", "400", "click", "1"})
                .status,
            0);
  ASSERT_TRUE(desktop->keys({"ctrl+s"}));
  ASSERT_TRUE(wait_until([&] { return size_of(db) > unsaved_size; }, 20s))
      << "the edits were not kept";
  const std::string saved = artifacts + "/07-kept-and-saved.png";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(desktop->screenshot(window, saved));

  // A later edit, asked about again: Escape keeps it too; OK chosen drops it.
  ASSERT_TRUE(desktop->type(" and a late edit"));
  ASSERT_TRUE(desktop->wait_for_change(window, saved, 500, artifacts + "/08-late-edit", 20s));
  ASSERT_TRUE(desktop->close_window(window));
  dialog = wait_for_dialog(window, "09-close-question-again");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop->focus(dialog));
  ASSERT_TRUE(desktop->keys({"Escape"}));
  EXPECT_TRUE(dialog_gone(window));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.running()) << "Escape closed the window";
  ASSERT_TRUE(desktop->close_window(window));
  dialog = wait_for_dialog(window, "10-close-question-ok");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop->focus(dialog));
  ASSERT_TRUE(desktop->keys({"Tab", "Return"}));
  ASSERT_EQ(program.wait_exit(20s), 0);
  program.stop();

  EXPECT_EQ(only_note_text(db, "a long passphrase"), "a draft worth keeping");
}

// Without unsaved edits the window closes at once; a page that does not
// answer (its process stopped) does not keep it open.
TEST_F(WindowTest, ClosingWithoutEditsOrWithoutAnAnsweringPageEndsTheProgram) {
  for (const bool stop_page : {false, true}) {
    SCOPED_TRACE(stop_page ? "page stopped" : "no edits");
    start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_MODE", "dialogs"}});
    const std::string window = wait_for_window(stop_page ? "02-page-stopped" : "01-no-edits");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(page_wrote("QV-READY", 30s));
    std::vector<pid_t> stopped;
    if (stop_page) {
      for (const Helper& helper : helpers_of(program.pid())) {
        if (helper.name.rfind("WebKitWebProces", 0) != 0) continue;
        ASSERT_EQ(::kill(helper.pid, SIGSTOP), 0);
        stopped.push_back(helper.pid);
      }
      ASSERT_FALSE(stopped.empty()) << "no web process found";
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop->close_window(window));
    EXPECT_EQ(program.wait_exit(20s), 0);
    const auto waited = std::chrono::steady_clock::now() - asked;
    const bool gave_up =
        read_text(err_log()).find("the page did not answer the close request") != std::string::npos;
    if (stop_page) {
      EXPECT_GE(waited, 2s) << "closed without waiting for the page";
      EXPECT_TRUE(gave_up);
      for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
    } else {
      // The page's answer closed it, not the end of the wait.
      EXPECT_EQ(times_reported("close-asked false"), 1);
      EXPECT_FALSE(gave_up);
    }
    EXPECT_EQ(desktop->windows_titled(kTitle).size(), 0u);
    program.stop();
  }
}

// A download the window cannot save is reported to the page with the
// reason; with no download folder set up, downloads go to the home folder.
TEST_F(WindowTest, ThePageLearnsWhereADownloadWentOrWhyItWasNotSaved) {
  std::filesystem::create_directories(home + "/.config");
  write_text(home + "/not-a-folder", "a file");
  const struct {
    const char* name;
    const char* user_dirs;  // nothing: no user-dirs.dirs
    std::string event;
  } cases[] = {
      {"no download folder", nullptr, "{\"path\":\"" + home + "/quelvarin-export.json\"}"},
      {"under a file", "XDG_DOWNLOAD_DIR=\"$HOME/not-a-folder/Downloads\"\n",
       "{\"error\":\"cannot create " + home + "/not-a-folder/Downloads: "},
  };
  for (const auto& [name, user_dirs, event] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(home + "/.config/user-dirs.dirs");
    if (user_dirs != nullptr) write_text(home + "/.config/user-dirs.dirs", user_dirs);
    start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_MODE", "download"}});
    ASSERT_TRUE(page_wrote("QV-DONE", 60s)) << "the test page did not finish";
    const std::string reported_event = reported_checks()["download-event-1"];
    EXPECT_EQ(reported_event.substr(0, event.size()), event) << reported_event;
    if (user_dirs == nullptr) {
      EXPECT_EQ(read_text(home + "/quelvarin-export.json"), "export one");
      EXPECT_EQ(mode_of(home + "/quelvarin-export.json"), 0600);
    }
    program.stop();
  }
}

// A web link the user clicks is handed to the desktop's browser (here a
// script registered as the handler of http links) and not opened in the
// window.
TEST_F(WindowTest, AClickedWebLinkGoesToTheDesktopsBrowser) {
  testing::RecordingServer outside;
  ASSERT_GT(outside.port(), 0);
  const std::string opened = home + "/opened-by-browser";
  const std::string browser = home + "/test-browser";
  std::filesystem::create_directories(home + "/.local/share/applications");
  std::filesystem::create_directories(home + "/.config");
  write_text(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened + ".part\" && mv \"" + opened +
                          ".part\" \"" + opened + "\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  write_text(home + "/.local/share/applications/qv-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser +
                 " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n");
  write_text(home + "/.config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n");

  start(QV_SHELL_FIXTURE_BINARY, {{"QV_TEST_SERVER", outside.url()}, {"QV_TEST_MODE", "links"}});
  const std::string window = wait_for_window("01-test-page");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(page_wrote("QV-READY", 30s));
  ASSERT_EQ(
      desktop->tool({"xdotool", "mousemove", "--window", window, "40", "20", "click", "1"}).status,
      0);
  ASSERT_TRUE(wait_until([&] { return exists(opened); }, 20s)) << read_text(err_log());
  EXPECT_EQ(read_text(opened), outside.url() + "/clicked");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front();
}

// A page dropped onto the window is not opened, so it never reaches the
// bridge; the app's page stays and keeps working.
TEST_F(WindowTest, ADroppedPageIsNotOpenedAndNeverReachesTheBridge) {
  testing::RecordingServer outside;
  ASSERT_GT(outside.port(), 0);
  const std::string dropped = home + "/dropped.html";
  write_text(dropped, "<!doctype html><script>fetch('" + outside.url() +
                          "/dropped-ran');"
                          "var h = window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers.qv;"
                          "if (h) h.postMessage({command: 'open_db', body: "
                          "'{\"name\":\"leaked\",\"passphrase\":\"x\"}'});"
                          "if (window.__QV__) window.__QV__.core.invoke('open_db', {name: "
                          "'leaked', passphrase: 'x'});"
                          "</script>");
  start(QV_SHELL_BINARY);
  const std::string window = wait_for_window("01-before-drop");
  ASSERT_FALSE(window.empty());

  // The web view now and then lets a drop pass without acting on it (the
  // drag protocol completes all the same); a user would drop again, and so
  // does the test, a few times at most.
  const std::string blocked = "blocked a navigation to file://" + dropped;
  bool seen = false;
  for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
    EXPECT_TRUE(desktop->drop_file(window, dropped, 500, 600))
        << "the window did not take the drop";
    seen = wait_until([&] { return read_text(err_log()).find(blocked) != std::string::npos; }, 5s);
  }
  EXPECT_TRUE(seen) << "no drop reached the navigation guard";
  desktop->screenshot(window, artifacts + "/01b-dropped.png");
  std::this_thread::sleep_for(1s);  // time for a page that did load to run
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front();
  EXPECT_FALSE(exists(data_dir() + "/leaked.qv"));

  // Still the app's page, bridge and all: the first step saves a password.
  ASSERT_TRUE(desktop->focus(window));
  ASSERT_TRUE(desktop->type("after the drop"));
  ASSERT_TRUE(desktop->keys({"Tab"}));
  ASSERT_TRUE(desktop->type("after the drop"));
  ASSERT_TRUE(desktop->keys({"Tab", "Return"}));
  EXPECT_TRUE(wait_until([&] { return exists(data_dir() + "/password.enc"); }, 20s));
  desktop->screenshot(window, artifacts + "/02-after-drop.png");
}

TEST_F(WindowTest, WithoutADisplayTheProgramSaysSoAndStops) {
  Child alone;
  const std::vector<std::string> env = environment_with(
      {{"HOME", home}, {"LSAN_OPTIONS", lsan_options()}}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(alone.start({QV_SHELL_BINARY}, env, log_path("out", 1), log_path("err", 1)));
  const std::optional<int> status = alone.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  const std::string errors = read_text(log_path("err", 1));
  EXPECT_NE(errors.find("quel varin: error while running the application: cannot open the display"),
            std::string::npos)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
}  // namespace qv::shell

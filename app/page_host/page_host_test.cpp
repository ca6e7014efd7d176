#include "app/page_host/page_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/bridge_script.h"
#include "core/testing/temp_dir.h"

extern char** environ;

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::write_file;

TEST(IsJsonContentType, AcceptsTheMediaTypeWithParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {" application/json ", true},
      {"application/json ; q=1", true},
      {"", false},
      {"text/plain", false},
      {"text/plain; application/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(is_json_content_type(header), expected) << header;
  }
}

TEST(ContentTypeFor, NamesTheTypeFromTheExtension) {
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

TEST(BridgeScript, DefinesThePageObjectOverItsTransport) {
  const std::string element = loopback_page_object_element();
  EXPECT_EQ(element.rfind("<script>", 0), 0u);
  EXPECT_EQ(element.find("</script>"), element.size() - 9);  // no early end of the element
  EXPECT_NE(element.find("window, '__QV__'"), std::string::npos);
  EXPECT_NE(element.find("core: Object.freeze({ invoke: invoke })"), std::string::npos);
  EXPECT_NE(element.find("'/invoke/' + encodeURIComponent(command)"), std::string::npos);
  EXPECT_NE(element.find("'Content-Type': 'application/json'"), std::string::npos);
  const std::string custom = page_object_script("function (command, body) { return null; }");
  EXPECT_NE(custom.find("var transport = function (command, body) { return null; };"), std::string::npos);
}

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
    fs::create_symlink(temp.file("secret.txt"), ui + "/leak.txt");
    fs::create_symlink(temp.path(), ui + "/up");
    fs::create_symlink(ui + "/assets/app.js", ui + "/alias.js");
  }
};

TEST_F(UiFiles, ServesOnlyRegularFilesInsideTheUiDirectory) {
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
  EXPECT_EQ(resolve_ui_file(ui, std::string_view("/index.html\0x", 13)), std::nullopt);
  EXPECT_EQ(resolve_ui_file(temp.file("no-ui"), "/"), std::nullopt);
}

TEST(PageHost, BindsLoopbackPortsExclusively) {
  AppState state;
  FixedAppHandle app = FixedAppHandle::failing("unused");
  PageHost first(state, app, "/nonexistent");
  const std::optional<int> port = first.bind(0);
  ASSERT_TRUE(port);
  PageHost second(state, app, "/nonexistent");
  EXPECT_EQ(second.bind(*port), std::nullopt);
}

// The real qv-page-host, started on a free port with its data directory and
// ui directory in a temporary folder, and stopped with SIGTERM.
class PageHostProcess {
 public:
  PageHostProcess(const std::string& data_home, const std::string& ui_dir) {
    const char* build = std::getenv("QV_TEST_BINARY_DIR");
    binary_ = std::string(build != nullptr ? build : ".") + "/app/page_host/qv-page-host";
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    read_fd_ = pipe_fds[0];

    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).rfind("XDG_DATA_HOME=", 0) != 0) env_strings.emplace_back(*entry);
    }
    env_strings.push_back("XDG_DATA_HOME=" + data_home);
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {binary_, "--port", "0", "--ui", ui_dir};
    std::vector<char*> argv;
    for (std::string& arg : arg_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) pid_ = -1;
  }

  ~PageHostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  [[nodiscard]] const std::string& binary() const { return binary_; }
  [[nodiscard]] bool started() const { return pid_ > 0; }

  // The first line of standard output, waiting at most `timeout`.
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd poll_fd{read_fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
      char c = 0;
      if (::read(read_fd_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  // Sends SIGTERM; the exit status, or -1 when it did not end in time.
  int terminate(std::chrono::milliseconds timeout) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::string binary_;
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

TEST(PageHostBinary, ServesCommandsAndThePageOnLoopbackOnly) {
  qv::testing::TempDir temp;
  const std::string ui = temp.file("ui");
  fs::create_directories(ui);
  write_file(ui + "/index.html", as_bytes("<!doctype html><html><head><title>t</title></head><body></body></html>"));
  write_file(ui + "/style.css", as_bytes("body{}"));
  write_file(temp.file("outside.txt"), as_bytes("secret"));

  PageHostProcess host(temp.path(), ui);
  ASSERT_TRUE(fs::exists(host.binary())) << host.binary();
  ASSERT_TRUE(host.started());
  const std::string line = host.read_line(std::chrono::seconds(20));
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.substr(line.size() - 2), "/\n") << line;
  const int port = std::stoi(line.substr(prefix.size()));
  ASSERT_GT(port, 0);
  const std::string own_host = "127.0.0.1:" + std::to_string(port);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto invoke = [&](const std::string& command, const std::string& body) {
    return client.Post(("/invoke/" + command).c_str(), body, "application/json");
  };

  auto opened = invoke("open_db", R"({"name":"web","passphrase":"pw"})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  const std::string db_path = temp.path() + "/local.quelvarin/web.qv";
  EXPECT_EQ(opened->body, R"({"path":")" + db_path + R"(","schema_version":1,"pages":1})");
  EXPECT_EQ(opened->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(opened->has_header("Access-Control-Allow-Origin"));

  auto put = client.Post("/invoke/put", R"({"collection":"notes","payload":"hello web"})",
                         "application/json; charset=utf-8");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "1");
  auto listed = invoke("list", R"({"collection":"notes"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body.rfind(R"([{"id":1,"collection":"notes","created_at":)", 0), 0u) << listed->body;
  EXPECT_NE(listed->body.find(R"("deleted":false,"payload":"hello web"}])"), std::string::npos) << listed->body;

  // A failing command: 400 with its error text as a JSON string.
  auto missing = invoke("get", R"({"id":42})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, R"("record not found: id 42")");
  auto bad_args = invoke("get", R"({"id":-1})");
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 400);
  EXPECT_EQ(bad_args->body, R"("invalid args `id` for command `get`: invalid value: integer `-1`, expected u64")");
  // Not a command: 404.
  auto unknown = invoke("PUT", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"("Command PUT not found")");
  auto blank = invoke("put%20", "{}");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 404);
  EXPECT_EQ(blank->body, R"("Command put  not found")");
  // Bodies that are no argument object.
  for (const char* body : {"[]", "null", "\"x\"", "{", ""}) {
    auto refused = invoke("close_db", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << body;
    EXPECT_EQ(refused->body.front(), '"') << body;
  }

  // Refused before anything runs: a foreign Host, a non-JSON content type.
  for (const char* foreign : {"evil.example:80", "localhost", "127.0.0.1", "localhost:1"}) {
    auto refused = client.Post("/invoke/close_db", httplib::Headers{{"Host", foreign}}, "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << foreign;
    auto page = client.Get("/", httplib::Headers{{"Host", foreign}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << foreign;
  }
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    auto refused = client.Post("/invoke/close_db", "{}", type);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << type;
  }
  // The database is still open: none of those reached close_db.
  auto pages = invoke("page_count", "{}");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->status, 200);
  EXPECT_EQ(pages->body, "3");

  // The page, with the page object injected.
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->body, "<!doctype html><html><head>" + loopback_page_object_element() +
                             "<title>t</title></head><body></body></html>");
  auto style = client.Get("/style.css");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(style->body, "body{}");
  for (const char* path : {"/../outside.txt", "/%2e%2e/outside.txt", "/nothing.js"}) {
    auto escaped = client.Get(path);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 404) << path;
    EXPECT_EQ(escaped->body.find("secret"), std::string::npos) << path;
  }

  EXPECT_EQ(invoke("close_db", "{}")->body, "null");
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace qv::app

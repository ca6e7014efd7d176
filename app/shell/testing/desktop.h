// Test helpers for the window tests: child processes that are always ended,
// a private X server, the X tools that find, look at and drive a window, and
// a tiny loopback HTTP server that records what it is asked.
//
// Every wait has a deadline. Every process started here is ended by its own
// process id (its process group, for programs that start helpers of their
// own), at the latest when its owner goes out of scope.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::shell::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

inline long long size_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Polls `condition` every 100 ms until it holds or `timeout` has passed.
inline bool wait_until(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// The environment of this process with some variables set and some removed.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                                 const std::vector<std::string>& removed = {}) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool drop = set.count(name) > 0;
    for (const std::string& r : removed) drop = drop || r == name;
    if (!drop) out.push_back(text);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// A child process in a process group of its own, its output in files.
// The texts as the null-ended array of C strings that exec takes; valid
// while `texts` lives.
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `env`; standard output and error go to the two files.
  // `keep_fd` (if not -1) is passed on as descriptor 3.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& err_path, int keep_fd = -1) {
    stop();
    // Emptied here, before the child runs: whatever the caller reads from
    // them from now on was written by this child.
    for (const std::string* path : {&out_path, &err_path}) {
      const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (keep_fd >= 0) ::dup2(keep_fd, 3);
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> args = c_strings(argv);
      std::vector<char*> envp = c_strings(env);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so the group exists before any kill
    pid_ = pid;
    exited_ = false;
    return true;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() {
    poll_exit();
    return pid_ > 0 && !exited_;
  }

  // The exit status (or 128 + signal), once the process has ended within
  // `timeout`; nothing if it is still running.
  std::optional<int> wait_exit(milliseconds timeout) {
    if (!wait_until([this] { return !running(); }, timeout)) return std::nullopt;
    return status_;
  }

  // Ends the process and its group: SIGTERM, then SIGKILL after 3 s. When
  // the process has already ended, the helpers it started get 5 s to finish
  // their own work (a web view's storage process writes its data out when
  // the program has gone) before they are killed.
  void stop() {
    if (pid_ <= 0) return;
    if (running()) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(milliseconds(3000))) {
        ::kill(-pid_, SIGKILL);
        wait_exit(milliseconds(3000));
      }
    } else {
      wait_until([this] { return ::kill(-pid_, 0) != 0; }, milliseconds(5000));
    }
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  void poll_exit() {
    if (pid_ <= 0 || exited_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct ToolResult {
  int status = -1;  // -1: did not finish in time, or could not start
  std::string out;
};

// Runs a tool to completion (at most `timeout`) and collects its standard
// output; its standard error is dropped.
inline ToolResult run_tool(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           milliseconds timeout = milliseconds(15000)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 2);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ToolResult result;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.out.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = timed_out ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return result;
}

// Whether `tool` is found on PATH.
inline bool have_tool(const std::string& tool) {
  return run_tool({"sh", "-c", "command -v " + tool}, environment_with({})).status == 0;
}

// A private X server on a display number it picks itself (-displayfd).
class XServer {
 public:
  bool start(const std::string& log_path) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const bool started = child_.start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                       "1280x800x24", "-nolisten", "tcp", "-noreset"},
                                      environment_with({}), log_path, log_path, fds[1]);
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return false;
    }
    std::string number;
    const auto deadline = Clock::now() + milliseconds(15000);
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[32];
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  [[nodiscard]] const std::string& display() const { return display_; }
  void stop() { child_.stop(); }

 private:
  Child child_;
  std::string display_;
};

// The X tools, all on one display.
class Desktop {
 public:
  explicit Desktop(std::string display) : display_(std::move(display)) {}

  [[nodiscard]] std::vector<std::string> env() const {
    return environment_with({{"DISPLAY", display_}});
  }

  ToolResult tool(const std::vector<std::string>& argv,
                  milliseconds timeout = milliseconds(15000)) const {
    return run_tool(argv, env(), timeout);
  }

  // The id of the one viewable window whose title is exactly `title`.
  std::optional<std::string> find_window(const std::string& title, milliseconds timeout) const {
    std::string found;
    wait_until(
        [&] {
          const ToolResult r =
              tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
          if (r.status != 0 || r.out.empty()) return false;
          found = r.out.substr(0, r.out.find('\n'));
          return true;
        },
        timeout);
    if (found.empty()) return std::nullopt;
    return found;
  }

  // The ids of every viewable window whose title is exactly `title`.
  std::vector<std::string> windows_titled(const std::string& title) const {
    const ToolResult r = tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> ids;
    std::istringstream lines(r.status == 0 ? r.out : "");
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    return ids;
  }

  // A viewable window titled `title` other than `except` (a dialog over a
  // window of the same title).
  std::optional<std::string> find_other_window(const std::string& title, const std::string& except,
                                               milliseconds timeout) const {
    std::string found;
    wait_until(
        [&] {
          for (const std::string& id : windows_titled(title)) {
            if (id != except) found = id;
          }
          return !found.empty();
        },
        timeout);
    if (found.empty()) return std::nullopt;
    return found;
  }

  // Width and height from xwininfo.
  std::pair<int, int> size_of_window(const std::string& id) const {
    const ToolResult r = tool({"xwininfo", "-id", id});
    auto field = [&](const std::string& name) {
      const size_t at = r.out.find(name);
      return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + name.size());
    };
    return {field("Width: "), field("Height: ")};
  }

  std::string property(const std::string& id, const std::string& name) const {
    return tool({"xprop", "-id", id, name}).out;
  }

  // A PNG of the window, written to `path`.
  bool screenshot(const std::string& id, const std::string& path) const {
    return tool({"import", "-window", id, path}).status == 0 && exists(path);
  }

  // The number of distinct colours in a PNG (1 for a blank image).
  int colours(const std::string& path) const {
    const ToolResult r = tool({"convert", path, "-format", "%k", "info:"});
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
  }

  // The mean brightness of a PNG, from 0 (black) to 1 (white); -1 when it
  // cannot be read.
  double brightness(const std::string& path) const {
    const ToolResult r =
        tool({"convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
    return r.status == 0 && !r.out.empty() ? std::atof(r.out.c_str()) : -1;
  }

  // The number of pixels in which two PNGs of one size differ.
  long long difference(const std::string& a, const std::string& b) const {
    // compare writes the count on standard error: route it to the output.
    const ToolResult r =
        tool({"sh", "-c", "compare -metric AE \"$0\" \"$1\" null: 2>&1; true", a, b});
    return r.out.empty() ? -1 : std::atoll(r.out.c_str());
  }

  // Waits until the window's picture differs from `before` in at least
  // `pixels` pixels and then holds still for two shots in a row.
  bool wait_for_change(const std::string& id, const std::string& before, long long pixels,
                       const std::string& scratch, milliseconds timeout) const {
    std::string previous;
    int shot = 0;
    return wait_until(
        [&] {
          const std::string path = scratch + "-" + std::to_string(shot++ % 2) + ".png";
          if (!screenshot(id, path)) return false;
          const bool changed = difference(before, path) >= pixels;
          const bool still = !previous.empty() && difference(previous, path) == 0;
          previous = path;
          return changed && still;
        },
        timeout);
  }

  bool focus(const std::string& id) const {
    return tool({"xdotool", "windowfocus", "--sync", id}).status == 0;
  }
  bool type(const std::string& text) const {
    return tool({"xdotool", "type", "--delay", "15", "--", text}, milliseconds(60000)).status == 0;
  }
  bool keys(const std::vector<std::string>& names) const {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "40"};
    argv.insert(argv.end(), names.begin(), names.end());
    return tool(argv).status == 0;
  }

  // Asks the window to close, as a window manager's close button does.
  bool close_window(const std::string& id) const {
    Display* x = XOpenDisplay(display_.c_str());
    if (x == nullptr) return false;
    const Window window = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 0));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
    return sent != 0;
  }

  // Drags the file at `path` from an invisible window of this test onto the
  // point (x, y) of the screen and drops it there, with the X drag-and-drop
  // protocol (XDND 5) as a file manager does. Answers whether the target
  // took part: it accepted the drop and said it had finished with it.
  bool drop_file(const std::string& id, const std::string& path, int x, int y) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const Window target = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 0));
    const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
    const Atom selection = atom("XdndSelection");
    const Atom uri_list = atom("text/uri-list");
    XSetSelectionOwner(d, selection, source, CurrentTime);

    auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = target;
      event.xclient.message_type = atom(type);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(source);
      event.xclient.data.l[1] = l1;
      event.xclient.data.l[2] = l2;
      event.xclient.data.l[3] = l3;
      event.xclient.data.l[4] = l4;
      XSendEvent(d, target, False, NoEventMask, &event);
      XFlush(d);
    };
    send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
    // Like a hand, the pointer moves a little over the target before it
    // lets go: the web view decides about a drop only once the page has
    // answered an earlier position.
    constexpr int kPositions = 4;
    int positions = 0;
    auto position = [&] {
      send("XdndPosition", 0, (static_cast<long>(x + positions) << 16) | y, CurrentTime,
           static_cast<long>(atom("XdndActionCopy")));
      ++positions;
    };
    position();

    const std::string uris = "file://" + path + "\r\n";
    // The target may ask for the data while the pointer only hovers (to
    // decide whether it takes the drop) and again after the drop: every
    // request is answered until it says it has finished.
    bool accepted = false;
    bool dropped = false;
    bool finished = false;
    const auto deadline = Clock::now() + milliseconds(15000);
    while (Clock::now() < deadline && !finished) {
      if (XPending(d) == 0) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
        accepted = (event.xclient.data.l[1] & 1) != 0;
        if (positions < kPositions) {
          std::this_thread::sleep_for(milliseconds(300));
          position();
        } else if (accepted && !dropped) {
          send("XdndDrop", 0, CurrentTime, 0, 0);
          dropped = true;
        }
      } else if (event.type == ClientMessage &&
                 event.xclient.message_type == atom("XdndFinished")) {
        finished = true;
      } else if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == uri_list) {
          XChangeProperty(d, request.requestor, request.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uris.data()),
                          static_cast<int>(uris.size()));
          reply.xselection.property = request.property;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        XFlush(d);
      }
    }
    XDestroyWindow(d, source);
    XCloseDisplay(d);
    return accepted && dropped && finished;
  }

 private:
  std::string display_;
};

// A loopback HTTP server that answers every request with a small HTML page
// and remembers the request lines it saw.
class RecordingServer {
 public:
  RecordingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[2048];
      pollfd c{connection, POLLIN, 0};
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 1000) > 0) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      if (request.empty()) {
        // A web view opens connections ahead of a likely click and may
        // close them unused: no request was made.
        ::close(connection);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      // The outside page: it tries the bridge both ways and reports what
      // happened to /report?<what>.
      const std::string body =
          "<!doctype html><script>"
          "function report(what) { fetch('/report?' + encodeURIComponent(what)); }"
          "report('loaded');"
          "var h = window.webkit && window.webkit.messageHandlers && "
          "window.webkit.messageHandlers.qv;"
          "if (!h) report('no handler'); else h.postMessage({ command: 'open_db',"
          " body: JSON.stringify({ name: 'leaked', passphrase: 'x' }) })"
          ".then(function (v) { report('handler answered ' + v); }, function (e) { report('handler "
          "refused ' + e.message); });"
          "if (!window.__QV__) report('no page object'); else window.__QV__.core.invoke('open_db',"
          " { name: 'leaked', passphrase: 'x' })"
          ".then(function (v) { report('page object answered'); }, function (e) { report('page "
          "object refused ' + e); });"
          "</script>";
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] const ssize_t sent = ::write(connection, response.data(), response.size());
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace qv::shell::testing

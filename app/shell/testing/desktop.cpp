/*
 * Drives a virtual X display for the window tests. XServer starts Xvfb and learns which display
 * number it picked; Desktop works on that display by running X command-line tools (xdotool,
 * xwininfo, xprop, and ImageMagick's import, convert and compare) with DISPLAY set, and by calling
 * Xlib directly to close a window or perform a drag and drop. Window ids pass between calls as the
 * text the tools print. Screenshots are written to files whose paths the comparison helpers take,
 * which lets wait_for_change poll until the window has settled.
 */
#include "app/shell/testing/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/testing/files.h"

namespace qv::shell::testing {

using app::testing::Clock;
using app::testing::environment_with;
using app::testing::exists;
using app::testing::run_tool;
using app::testing::ToolResult;
using app::testing::wait_until;

// With -displayfd, Xvfb picks a free display number and writes it, ended by a newline, to
// descriptor 3; -noreset keeps the server from resetting when its last client disconnects.
bool XServer::start(const std::string& log_path) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const bool started = child_.start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp", "-noreset"},
                                    environment_with({}), log_path, log_path, fds[1]);
  ::close(fds[1]);
  // The parent's write end is closed just above, so a read sees end of file if Xvfb exits without
  // writing.
  if (!started) {
    ::close(fds[0]);
    return false;
  }
  std::string number;
  const auto deadline = Clock::now() + milliseconds(15000);
  // Reads until a newline arrives, for at most 15 seconds; each poll waits at most 200 ms so the
  // deadline is checked between reads, and a read of zero or less ends the wait.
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
  // Only the digits before the first newline count: "1\n" gives ":1".
  display_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

// Every tool runs with the test's environment plus DISPLAY naming this server.
std::vector<std::string> Desktop::env() const { return environment_with({{"DISPLAY", display_}}); }

ToolResult Desktop::tool(const std::vector<std::string>& argv, milliseconds timeout) const {
  return run_tool(argv, env(), timeout);
}

std::optional<std::string> Desktop::find_window(const std::string& title,
                                                milliseconds timeout) const {
  std::string found;
  // Polls until a visible window with exactly this title exists; if the timeout passes first,
  // found stays empty and the result is nullopt.
  wait_until(
      [&] {
        const std::vector<std::string> ids = windows_titled(title);
        if (ids.empty()) return false;
        found = ids.front();
        return true;
      },
      timeout);
  if (found.empty()) return std::nullopt;
  return found;
}

std::vector<std::string> Desktop::windows_titled(const std::string& title) const {
  // xdotool matches --name as a regular expression, so ^ and $ keep "Notes" from finding "Notes
  // 2"; a nonzero status gives an empty list.
  const ToolResult r = tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream lines(r.status == 0 ? r.out : "");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<std::string> Desktop::find_other_window(const std::string& title,
                                                      const std::string& except,
                                                      milliseconds timeout) const {
  std::string found;
  wait_until(
      [&] {
        // Each pass keeps the last listed id other than `except`, so a second window with the same
        // title is found beside the first.
        for (const std::string& id : windows_titled(title)) {
          if (id != except) found = id;
        }
        return !found.empty();
      },
      timeout);
  if (found.empty()) return std::nullopt;
  return found;
}

std::pair<int, int> Desktop::size_of_window(const std::string& id) const {
  const ToolResult r = tool({"xwininfo", "-id", id});
  auto field = [&](const std::string& name) {
    const size_t at = r.out.find(name);
    // atoi reads the number right after the label, as in "Width: 1280"; a missing label gives -1.
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + name.size());
  };
  return {field("Width: "), field("Height: ")};
}

std::string Desktop::property(const std::string& id, const std::string& name) const {
  return tool({"xprop", "-id", id, name}).out;
}

bool Desktop::screenshot(const std::string& id, const std::string& path) const {
  // Success needs both a zero status and the file on disk.
  return tool({"import", "-window", id, path}).status == 0 && exists(path);
}

int Desktop::colours(const std::string& path) const {
  // %k is ImageMagick's count of distinct colours; -1 when convert fails.
  const ToolResult r = tool({"convert", path, "-format", "%k", "info:"});
  return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

double Desktop::brightness(const std::string& path) const {
  // The mean of the grayscale image runs from 0 (black) to 1 (white); -1 when convert fails or
  // prints nothing.
  const ToolResult r =
      tool({"convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
  return r.status == 0 && !r.out.empty() ? std::atof(r.out.c_str()) : -1;
}

long long Desktop::difference(const std::string& a, const std::string& b) const {
  // compare writes the count on standard error: route it to the output.
  const ToolResult r =
      tool({"sh", "-c", "compare -metric AE \"$0\" \"$1\" null: 2>&1; true", a, b});
  return r.out.empty() ? -1 : std::atoll(r.out.c_str());
}

bool Desktop::wait_for_change(const std::string& id, const std::string& before, long long pixels,
                              const std::string& scratch, milliseconds timeout) const {
  // A caret is a line one or two pixels wide and a line of text high: 64
  // pixels hold it with its antialiased edge.
  constexpr long long kCaretPixels = 64;
  std::string previous;
  int shot = 0;
  return wait_until(
      [&] {
        // Shots alternate between two files, so the current shot never overwrites the previous one
        // it is compared with.
        const std::string path = scratch + "-" + std::to_string(shot++ % 2) + ".png";
        if (!screenshot(id, path)) return false;
        const bool changed = difference(before, path) >= pixels;
        // The first shot has nothing to compare with, so at least two shots are needed; the window
        // counts as settled when two shots in a row differ by no more than a caret.
        const long long moved = previous.empty() ? -1 : difference(previous, path);
        const bool still = moved >= 0 && moved <= kCaretPixels;
        previous = path;
        // Example: with pixels = 500, a shot 2000 pixels away from `before` but 300 away from the
        // last shot is still moving, and the wait goes on.
        return changed && still;
      },
      timeout);
}

bool Desktop::focus(const std::string& id) const {
  // --sync waits until the window actually has the focus.
  return tool({"xdotool", "windowfocus", "--sync", id}).status == 0;
}

bool Desktop::type(const std::string& text) const {
  // One key every 15 ms makes long texts slow, hence the 60 s timeout.
  return tool({"xdotool", "type", "--delay", "15", "--", text}, milliseconds(60000)).status == 0;
}

bool Desktop::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "40"};
  argv.insert(argv.end(), names.begin(), names.end());
  return tool(argv).status == 0;
}

bool Desktop::close_window(const std::string& id) const {
  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) return false;
  // Base 0 reads the id as decimal or, with a 0x prefix, as hexadecimal.
  const Window window = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 0));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // WM_PROTOCOLS carrying WM_DELETE_WINDOW is what a window manager sends for a close button, so
  // the window goes through its normal close handling.
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
  return sent != 0;
}

bool Desktop::drop_file(const std::string& id, const std::string& path, int x, int y) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  const Window target = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 0));
  // A 1 by 1 window off screen acts as the drag source; owning XdndSelection makes the target ask
  // it for the data.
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
  // The top byte of l1 is the protocol version, 5; with bit 0 clear the offered types are those in
  // l2 to l4, here only text/uri-list.
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  // Like a hand, the pointer moves a little over the target before it
  // lets go: the web view decides about a drop only once the page has
  // answered an earlier position.
  constexpr int kPositions = 4;
  int positions = 0;
  auto position = [&] {
    // l2 packs x into the high 16 bits and y into the low 16; x grows by one per position, so each
    // message names a new pointer place.
    send("XdndPosition", 0, (static_cast<long>(x + positions) << 16) | y, CurrentTime,
         static_cast<long>(atom("XdndActionCopy")));
    ++positions;
  };
  position();

  // A text/uri-list entry is a file: URI ended by CRLF.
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
      // Bit 0 of l1 says whether the target would take a drop at the last position.
      accepted = (event.xclient.data.l[1] & 1) != 0;
      // Each status answers a position: until four positions have been sent the next follows after
      // 300 ms; after that, if the last status accepted, the drop is sent once.
      if (positions < kPositions) {
        std::this_thread::sleep_for(milliseconds(300));
        position();
      } else if (accepted && !dropped) {
        send("XdndDrop", 0, CurrentTime, 0, 0);
        dropped = true;
      }
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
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
      // Only text/uri-list is served; any other target gets property None, which refuses that
      // request.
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
  // True only when the target accepted, the drop was sent and the target reported it finished, all
  // within 15 seconds.
  return accepted && dropped && finished;
}

}  // namespace qv::shell::testing

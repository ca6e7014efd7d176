// Test helpers for the window tests: a private X server, and the X tools
// that find, look at and drive a window on it (xdotool, xwininfo, xprop and
// ImageMagick), with the X drag-and-drop and close requests a desktop makes.
//
// Every wait has a deadline. The X server is a Child (app/testing), ended
// with its owner at the latest.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/child_process.h"

namespace qv::shell::testing {

using std::chrono::milliseconds;

// A private X server on a display number it picks itself (-displayfd).
class XServer {
 public:
  // Starts Xvfb, its output in `log_path`; false when it gave no display
  // within 15 s.
  bool start(const std::string& log_path);
  [[nodiscard]] const std::string& display() const { return display_; }
  void stop() { child_.stop(); }

 private:
  app::testing::Child child_;
  std::string display_;
};

// The X tools, all on one display.
class Desktop {
 public:
  explicit Desktop(std::string display) : display_(std::move(display)) {}

  [[nodiscard]] std::vector<std::string> env() const;

  app::testing::ToolResult tool(const std::vector<std::string>& argv,
                                milliseconds timeout = milliseconds(15000)) const;

  // The id of the one viewable window whose title is exactly `title`.
  std::optional<std::string> find_window(const std::string& title, milliseconds timeout) const;

  // The ids of every viewable window whose title is exactly `title`.
  std::vector<std::string> windows_titled(const std::string& title) const;

  // A viewable window titled `title` other than `except` (a dialog over a
  // window of the same title).
  std::optional<std::string> find_other_window(const std::string& title, const std::string& except,
                                               milliseconds timeout) const;

  // Width and height from xwininfo.
  std::pair<int, int> size_of_window(const std::string& id) const;

  std::string property(const std::string& id, const std::string& name) const;

  // A PNG of the window, written to `path`.
  bool screenshot(const std::string& id, const std::string& path) const;

  // The number of distinct colours in a PNG (1 for a blank image).
  int colours(const std::string& path) const;

  // The mean brightness of a PNG, from 0 (black) to 1 (white); -1 when it
  // cannot be read.
  double brightness(const std::string& path) const;

  // The number of pixels in which two PNGs of one size differ.
  long long difference(const std::string& a, const std::string& b) const;

  // Waits until the window's picture differs from `before` in at least
  // `pixels` pixels and then holds still for two shots in a row. A blinking
  // text caret is all that may differ between those two shots: under load
  // the shots are slow enough that they rarely fall in one phase of the blink.
  bool wait_for_change(const std::string& id, const std::string& before, long long pixels,
                       const std::string& scratch, milliseconds timeout) const;

  bool focus(const std::string& id) const;
  bool type(const std::string& text) const;
  bool keys(const std::vector<std::string>& names) const;

  // Asks the window to close, as a window manager's close button does.
  bool close_window(const std::string& id) const;

  // Drags the file at `path` from an invisible window of this test onto the
  // point (x, y) of the screen and drops it there, with the X drag-and-drop
  // protocol (XDND 5) as a file manager does. Answers whether the target
  // took part: it accepted the drop and said it had finished with it.
  bool drop_file(const std::string& id, const std::string& path, int x, int y) const;

 private:
  std::string display_;
};

}  // namespace qv::shell::testing

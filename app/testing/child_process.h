// Test helpers for tests that start programs: a child process that is always
// ended, a tool run to its end with its output collected, and waits that
// always have a deadline.
//
// Every process started here runs in a process group of its own and is ended
// by its own process id (its group, for programs that start helpers of their
// own), at the latest when its owner goes out of scope. Children are started
// with posix_spawn, so a test may start one while threads of its own run; a
// child inherits no descriptor of the test beyond its standard error (when
// that is not sent to a file) and the one it is given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::app::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls `condition` every 100 ms until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& condition, milliseconds timeout);

// The environment of this process with some variables set and some removed.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& removed = {});

// A child process in a process group of its own. Its standard input is
// /dev/null; `argv[0]` is a path, or a name looked up on PATH.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `env`; standard output and error go to the two files,
  // emptied before the child runs, so whatever the caller reads from them
  // from then on was written by this child. `keep_fd` (if not -1) is passed
  // on as descriptor 3.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& err_path, int keep_fd = -1);

  // Starts `argv` with `env`, its standard output into a pipe that
  // read_line() and read_to_end() read; its standard error goes to
  // `err_path` or, when that is empty, where this process's own goes.
  bool start_reading(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& err_path = "");

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();

  // The exit status (or 128 + signal), once the process has ended within
  // `timeout`; nothing if it is still running.
  std::optional<int> wait_exit(milliseconds timeout);

  // The next line of standard output, its '\n' included, waiting at most
  // `timeout`; what had arrived when the time was up or the output ended.
  std::string read_line(milliseconds timeout);

  // Appends to `out` what the child writes to standard output until it
  // closes it; false when `timeout` passed first.
  bool read_to_end(std::string& out, milliseconds timeout);

  // Sends SIGTERM to the process and its group; the exit status once the
  // process has ended within `timeout`, nothing if it still runs.
  std::optional<int> terminate(milliseconds timeout);

  // Ends the process and its group at once (SIGKILL) if it still runs, and
  // forgets it.
  void kill();

  // Ends the process and its group: SIGTERM, then SIGKILL after 3 s. When
  // the process has already ended, the helpers it started get 5 s to finish
  // their own work (a web view's storage process writes its data out when
  // the program has gone) before they are killed.
  void stop();

 private:
  bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& err_path, int keep_fd);
  void poll_exit();
  void close_output();

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int output_fd_ = -1;  // the read end of the pipe of start_reading()
};

struct ToolResult {
  // The exit status (or 128 + signal); -1: did not finish in time, or could
  // not start.
  int status = -1;
  std::string out;
};

// Runs a tool to completion (at most `timeout`) and collects its standard
// output; its standard error is dropped.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    milliseconds timeout = milliseconds(15000));

// Whether `tool` is found on PATH.
bool have_tool(const std::string& tool);

}  // namespace qv::app::testing

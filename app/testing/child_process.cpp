/*
 * Starts and controls child processes for tests through posix_spawn, each in a process group of
 * its own so that signals sent to the group reach anything it started too. A Child either writes
 * its standard output to a file or hands it back through a pipe, which read_line and read_to_end
 * drain against poll deadlines. Exit is learned by polling waitpid without blocking, and the
 * status is the exit code or 128 plus the signal number. spawn calls stop first, so reusing a
 * Child ends the old process and closes its pipe; run_tool chains start_reading, read_to_end,
 * wait_exit and kill under one overall deadline.
 */
#include "app/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qv::app::testing {
namespace {

// The texts as the null-ended array of C strings that exec takes; valid
// while `texts` lives.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// The condition is tested before the deadline, so a zero timeout still tests it once; with 100 ms
// sleeps the wait can overrun the timeout by up to that much.
bool wait_until(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// A variable named in `set` is dropped from the copy and appended at the end with its new value,
// so it appears once; for example, set {PATH: /x} yields the other entries, then "PATH=/x". An
// entry with no '=' takes its whole text as the name.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& removed) {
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

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path, int keep_fd) {
  return spawn(argv, env, out_path, err_path, keep_fd);
}

bool Child::start_reading(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& err_path) {
  return spawn(argv, env, "", err_path, -1);
}

// An empty `out_path` asks for the pipe; an empty `err_path` leaves standard
// error as it is.
bool Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path, int keep_fd) {
  // Ends any earlier process and closes its pipe, so the fields below describe only the new child.
  stop();
  const bool reading = out_path.empty();
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the program; the dup2 onto descriptor 1 gives the
  // child a copy without that flag.
  if (reading && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

  // The files are opened (and emptied) in the child before it runs the
  // program, and posix_spawn returns only after that: a file that cannot be
  // opened fails the start.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so the program never waits on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (reading) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (!err_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // The actions run in order: keep_fd becomes descriptor 3, and then every descriptor above the
  // last one in use is closed.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, keep_fd >= 0 ? 4 : 3);
  // A group of its own, made before the program runs, so a kill of the
  // group never misses it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end; otherwise the read end would never see end of file.
  if (reading) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (reading) ::close(pipe_fds[0]);
    return false;
  }
  pid_ = pid;
  exited_ = false;
  status_ = -1;
  output_fd_ = reading ? pipe_fds[0] : -1;
  return true;
}

bool Child::running() {
  poll_exit();
  return pid_ > 0 && !exited_;
}

std::optional<int> Child::wait_exit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return status_;
}

std::string Child::read_line(milliseconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  // Reads one byte at a time so nothing past the newline leaves the pipe. A timeout, end of file
  // or read error returns the partial line, and a missing pipe returns an empty one.
  while (output_fd_ >= 0 && (line.empty() || line.back() != '\n')) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{output_fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(output_fd_, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

bool Child::read_to_end(std::string& out, milliseconds timeout) {
  if (output_fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{output_fd_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check. The function returns true
    // only on end of file or a read error, and `out` keeps whatever arrived before a timeout.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got <= 0) return true;
    out.append(buffer, static_cast<size_t>(got));
  }
}

// Nothing when there is no child or it still runs at the deadline.
std::optional<int> Child::terminate(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(-pid_, SIGTERM);
  return wait_exit(timeout);
}

void Child::kill() {
  if (pid_ > 0) {
    poll_exit();
    ::kill(-pid_, SIGKILL);
    // Blocks to reap the child unless poll_exit already has.
    if (!exited_) ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  close_output();
}

void Child::stop() {
  if (pid_ > 0) {
    if (running()) {
      if (!terminate(milliseconds(3000))) {
        ::kill(-pid_, SIGKILL);
        wait_exit(milliseconds(3000));
      }
    } else {
      // The leader has exited; this waits up to 5 s until signal 0 fails, meaning no process is
      // left in the group.
      wait_until([this] { return ::kill(-pid_, 0) != 0; }, milliseconds(5000));
    }
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  close_output();
}

void Child::poll_exit() {
  if (pid_ <= 0 || exited_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    // For example, exit(2) gives 2 and death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

void Child::close_output() {
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
}

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ToolResult result;
  Child tool;
  if (!tool.start_reading(argv, env, "/dev/null")) return result;
  if (tool.read_to_end(result.out, timeout)) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The rest of the overall budget, clamped at zero, so a spent deadline still checks the exit
    // once; a child still running gives -1.
    result.status = tool.wait_exit(std::max(left, milliseconds(0))).value_or(-1);
  }
  // Reaps the child and closes the pipe on every path, including a timeout.
  tool.kill();
  return result;
}

bool have_tool(const std::string& tool) {
  // Status 0 only when the shell finds the tool; the name is pasted into the shell text as it is.
  return run_tool({"sh", "-c", "command -v " + tool}, environment_with({})).status == 0;
}

}  // namespace qv::app::testing

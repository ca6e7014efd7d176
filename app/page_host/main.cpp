// qv-page-host [--port N] [--ui DIR] [--bodies-held-max BYTES]
//
// Serves the page and its commands on http://127.0.0.1:PORT/ (port 0, the
// default, takes a free port). When it is ready it prints exactly one line,
// "listening on http://127.0.0.1:PORT/", on standard output. SIGTERM or
// SIGINT stops it: no connection is taken any more, and the process ends as
// soon as no command runs (the answer of one that ends in time is written
// first), or after kStopGrace at the latest. A command still running then is
// abandoned mid-way, as a crash would leave it: the engine's
// log makes that safe, and the next open of the database recovers. The exit
// status is 0 either way. The data directory is the program's own.
// --bodies-held-max sets how many bytes of request bodies the host holds at
// once (by default 256 MiB); tests lower it.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/data_dir.h"
#include "app/page_host/page_host.h"
#include "app/state.h"

#ifndef QV_DEFAULT_UI_DIR
#define QV_DEFAULT_UI_DIR "app/ui"
#endif

namespace {

// How long a running command may take to finish after a stop signal.
constexpr std::chrono::milliseconds kStopGrace{1000};

struct Options {
  int port = 0;
  std::string ui_dir = QV_DEFAULT_UI_DIR;
  qv::app::PageHostLimits limits;
};

int usage() {
  std::fputs("usage: qv-page-host [--port N] [--ui DIR] [--bodies-held-max BYTES]\n", stderr);
  return 2;
}

bool parse_port(std::string_view text, int& port) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
    return false;
  port = value;
  return true;
}

bool parse_size(std::string_view text, size_t& size) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return false;
  size = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i], options.port)) return usage();
    } else if (arg == "--ui" && i + 1 < argc) {
      options.ui_dir = argv[++i];
    } else if (arg == "--bodies-held-max" && i + 1 < argc) {
      if (!parse_size(argv[++i], options.limits.bodies_held_max)) return usage();
    } else {
      return usage();
    }
  }

  // The stop signals are taken by one waiting thread, not by a handler: the
  // server's stop is not safe to call from a signal handler. They are
  // blocked before any other thread exists, so every thread inherits that.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the process

  // Bodies and their strings are megabytes, freed on the worker that took
  // them. Left to itself, the allocator raises its mmap threshold after the
  // first such free and then keeps every later one in that worker's arena,
  // so eight workers would each keep the largest bodies they ever held: a
  // fixed threshold gives them back to the system when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  // The host keeps up to 1,024 connections open besides its own files; a
  // soft limit of 1,024 descriptors (a common default) would not hold them.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  qv::app::AppState state;
  qv::app::LinuxAppHandle app;
  qv::app::PageHost host(state, app, options.ui_dir, options.limits);
  const std::optional<int> port = host.bind(options.port);
  if (!port) {
    std::fprintf(stderr, "qv-page-host: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }

  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // A stop that lands before the server has started serving does nothing,
    // so keep asking until the serving loop has ended.
    const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished) {
      host.stop();
      finished_changed.wait_for(lock, std::chrono::milliseconds(20));
      if (!finished && std::chrono::steady_clock::now() >= give_up) {
        // Only a command can still hold a worker: every wait on a client has
        // ended with the stop. No destructor runs past this point; the locks
        // of an open database are released with the process.
        std::fputs("qv-page-host: stopped while a command was still running\n", stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
      }
    }
  });

  std::printf("listening on http://127.0.0.1:%d/\n", *port);
  std::fflush(stdout);
  const bool served = host.run();

  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  finished_changed.notify_all();
  // The serving loop may also have ended on its own: wake the stopper, which
  // waits for exactly this signal (it is blocked, so nothing is terminated).
  pthread_kill(stopper.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  stopper.join();
  if (!served) {
    std::fputs("qv-page-host: the server stopped with an error\n", stderr);
    return 1;
  }
  return 0;
}

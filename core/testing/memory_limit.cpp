/*
 * Forks a child, caps the child's address space at its current size plus `headroom`, runs the body
 * there and hands the child's exit status back to the parent.
 */
#include "core/testing/memory_limit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qv::testing {

int exit_status_under_memory_limit(rlim_t headroom, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    long pages = 0;
    // The first field of statm is the process's total size in pages, read by the child after the
    // fork.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{size + headroom, size + headroom};
    // With a size of 0 the limit would be the headroom alone, below what the child already uses,
    // so the child exits with 2 instead.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal, such as an abort after a failed allocation, counts as not exited
  // and gives -1.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qv::testing

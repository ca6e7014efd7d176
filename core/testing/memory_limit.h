// Running a piece of a test in a child process under an address-space limit,
// to see how the engine behaves when memory runs out.
//
// QV_UNDER_ASAN is defined in sanitizer builds, whose shadow memory defeats
// such a limit: tests that need one skip there.
#pragma once

#include <sys/resource.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif

namespace qv::testing {

// Runs `body` in a forked child whose address space may grow by at most
// `headroom` bytes beyond its size at the fork; the child's exit status: 0
// when `body` held, 1 when not, 2 when the limit could not be set, -1 when
// the child could not be run or did not exit.
int exit_status_under_memory_limit(rlim_t headroom, const std::function<bool()>& body);

}  // namespace qv::testing

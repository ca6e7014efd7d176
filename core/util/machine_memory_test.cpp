#include "core/util/machine_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace qv {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(MachineMemoryTest, FiguresAreKnownAndAvailableIsWithinTheMachine) {
  // Linux always tells the physical memory and what of it is available, so
  // neither figure is left at "no bound known".
  const uint64_t machine = machine_memory_bytes();
  EXPECT_GT(machine, 0u);
  EXPECT_LT(machine, UINT64_MAX);
  EXPECT_EQ(machine_memory_bytes(), machine);
  const uint64_t available = available_memory_bytes();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, machine);
}

// The process's virtual size, as /proc/self/statm counts it.
uint64_t virtual_size_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(MachineMemoryTest, AvailableMemoryStaysWithinTheAddressSpaceLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const uint64_t cap = virtual_size_bytes() + 64 * kMiB;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < cap) GTEST_SKIP() << "hard limit lower";
  rlimit lowered = saved;
  lowered.rlim_cur = cap;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const uint64_t available = available_memory_bytes();
  const uint64_t machine = machine_memory_bytes();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  // What the limit leaves beside the process's size, give or take what the
  // process mapped or unmapped in between.
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, 64 * kMiB + 8 * kMiB);
  // The machine's memory is not the process's limit.
  EXPECT_EQ(machine, machine_memory_bytes());
}

}  // namespace
}  // namespace qv

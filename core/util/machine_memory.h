// What memory this process can count on, for the checks that refuse work the
// machine cannot hold before any of it is done: the key-derivation costs a
// meta page asks for, and the pages an import keeps in memory until its
// commit.
//
// Both figures are read afresh at every call (a few small files of /proc and
// /sys) and are estimates: they guard against asking for far too much, not
// against every allocation failure. Where a source cannot be read it is left
// out; when none can, the figure is UINT64_MAX (no bound known).
#pragma once

#include <cstdint>

namespace qv {

// Physical memory of the machine, or the memory limit of the process's control
// group when that is lower. Stable from one call to the next.
[[nodiscard]] uint64_t machine_memory_bytes();

// Memory that can still be allocated now: the lowest of the memory the
// kernel reports as available (MemAvailable), what the address-space limit
// (RLIMIT_AS) leaves beside the process's current size, and what the memory
// limits of its control groups leave.
[[nodiscard]] uint64_t available_memory_bytes();

}  // namespace qv

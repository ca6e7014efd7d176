// Hooks in the test program's global allocation functions, for tests of what
// happens when memory runs out and of how much an operation allocates.
//
// This file's object replaces operator new and delete for the whole program
// it is linked into; the linker pulls it in only for a test program that
// uses one of the names below, so other tests keep the ordinary allocator.
// The counters are plain globals: tests that use them run one thread.
#pragma once

#include <cstddef>

namespace qv::testing::heap {

// While 0 or more, counts allocations down; the one it reaches 0 at throws
// std::bad_alloc, and the countdown is then -1 (so `fail_countdown < 0`
// afterwards says whether it was reached).
extern long fail_countdown;
// While non-zero, every allocation of at least this many bytes throws.
extern size_t fail_from_size;
// Bytes allocated and not yet released (by the allocator's usable size), and
// the highest that figure has reached; a test sets peak_bytes = live_bytes
// before what it measures.
extern long long live_bytes;
extern long long peak_bytes;
// While set, sees every block just before it is released, whole (the
// allocator's usable size, past what was asked for too), so a test can look
// for what the program left in memory it gave back. It must not allocate.
extern void (*on_release)(const void* memory, size_t size);

}  // namespace qv::testing::heap

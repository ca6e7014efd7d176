#include "core/testing/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

// GCC takes the malloc and free below for a mismatch with new and delete
// wherever its inliner sees both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qv::testing::heap {

long fail_countdown = -1;
size_t fail_from_size = 0;
long long live_bytes = 0;
long long peak_bytes = 0;
void (*on_release)(const void* memory, size_t size) = nullptr;

}  // namespace qv::testing::heap

namespace heap = qv::testing::heap;

void* operator new(std::size_t size) {
  if (heap::fail_countdown >= 0 && heap::fail_countdown-- == 0) throw std::bad_alloc();
  if (heap::fail_from_size != 0 && size >= heap::fail_from_size) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  heap::live_bytes += static_cast<long long>(malloc_usable_size(memory));
  if (heap::live_bytes > heap::peak_bytes) heap::peak_bytes = heap::live_bytes;
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory != nullptr) {
    const size_t size = malloc_usable_size(memory);
    if (heap::on_release != nullptr) heap::on_release(memory, size);
    heap::live_bytes -= static_cast<long long>(size);
  }
  std::free(memory);
}

// The other forms go through the two above, so that none of them is left to
// a sanitizer's own allocator while its release comes here.
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { operator delete(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
